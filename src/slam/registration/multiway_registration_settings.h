#ifndef ORVANTA_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_SETTINGS_H
#define ORVANTA_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_SETTINGS_H

// What the multi-way registration reads of the parameters, copied once when
// it is built.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace slam {

struct MultiwayRegistrationSettings {
    // Key frames per fragment; at least 1.
    std::uint32_t fragmentSize = 10;
    // Fragments whose mean points lie farther apart are not registered (m).
    float fragmentDistanceLimit = 3.0f;
    float minOverlap = 0.15f;
    float minEigenRatio = 0.25f;
    // Multiplies the weights of each loop closure it adds.
    float loopClosureWeightScale = 3.0f;
    // Off: the oldest key frame holds the gauge.
    bool absolutePosePriors = false;
};

// Refuses a fragment size of 0 ("Orvanta error: …").
MultiwayRegistrationSettings readMultiwayRegistrationSettings(const odometry::Parameters &parameters);

} // namespace slam

#endif
