#ifndef ORVANTA_AFT_WINDOW_KEY_FRAME_CREATOR_SETTINGS_H
#define ORVANTA_AFT_WINDOW_KEY_FRAME_CREATOR_SETTINGS_H

// What the sliding-window key-frame creator reads of the parameters.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace aft {

struct KeyFrameCreatorSettings {
    // No IMU: no pre-integration, speed-and-bias blocks or links.
    bool visualOnly = false;
    // Key frames of a still scene get a still-scene prior.
    bool stillScenePrior = true;
    // Map points from the odometry's feature tracks.
    bool vioMapPoints = true;
    // The map-point creator runs on every this-many-th completed key frame.
    std::int32_t mapPointPeriod = 8;
    // Cameras rebuilt before the SLAM side's map points (0: never).
    std::uint32_t cameraRefreshCount = 500;

    static KeyFrameCreatorSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace aft

#endif
