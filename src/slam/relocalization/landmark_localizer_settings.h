#ifndef ORVANTA_SLAM_RELOCALIZATION_LANDMARK_LOCALIZER_SETTINGS_H
#define ORVANTA_SLAM_RELOCALIZATION_LANDMARK_LOCALIZER_SETTINGS_H

// What the landmark localiser reads of the SLAM parameters, copied once when
// it is built.

#include <cstdint>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

struct LandmarkLocalizerSettings {
    // Usable landmark observations the stored key frames need before the
    // map is first moved onto the landmarks.
    std::uint32_t minObservations = 3;
    // Consecutive failed localisations after which a reset is asked for;
    // 0 never asks.
    std::uint32_t failuresBeforeReset = 10;
};

LandmarkLocalizerSettings readLandmarkLocalizerSettings(const odometry::ParametersSlam &parameters);

} // namespace slam

#endif
