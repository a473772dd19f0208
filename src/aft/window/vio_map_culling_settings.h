#ifndef ORVANTA_AFT_WINDOW_VIO_MAP_CULLING_SETTINGS_H
#define ORVANTA_AFT_WINDOW_VIO_MAP_CULLING_SETTINGS_H

// What the VIO map culling reads of the parameters.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace aft {

struct VioMapCullingSettings {
    // Key frames the window keeps (at least 1).
    std::int32_t maximum = 20;
    // The ruler sequence thins this many oldest positions.
    std::int32_t rulerDepth = 4;
    // Periodic thinning (off at 0): positions older than this many plus the
    // ruler's lose key frames whose id is not a multiple of the modulus.
    std::int32_t thinningProtected = 0;
    std::int32_t thinningModulus = 2;
    bool fixedKeyFrames = false;
    bool densePrior = false;
    // Without SLAM, key frames no newer than this position are the anchor's.
    std::int32_t exchangeInterval = 8;
    float redundantWithinMetres = 0.01f;
    float redundantWithinDegrees = 30.0f;
    // The last key frame called still stays until it is the oldest: it holds
    // the standing start's zero velocity next to the first moving key frames.
    bool keepStandingEnd = false;

    static VioMapCullingSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace aft

#endif
