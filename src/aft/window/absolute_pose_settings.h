#ifndef ORVANTA_AFT_WINDOW_ABSOLUTE_POSE_SETTINGS_H
#define ORVANTA_AFT_WINDOW_ABSOLUTE_POSE_SETTINGS_H

// What the sliding-window back end's absolute-pose attachment and alignment
// read of the parameters.

#include <array>

namespace odometry {
struct Parameters;
}

namespace aft {

struct AbsolutePoseSettings {
    bool enabled = false;
    bool useOrientation = true;
    // Metres between the first absolute position and another before a
    // positions-only alignment is attempted.
    double minSpread = 30.0;
    // Scales of the input's covariances, by the pose sample's kind (GNSS,
    // external).
    std::array<double, 2> positionStd{{0.01, 0.01}};
    std::array<double, 2> orientationStd{{0.01, 0.01}};

    static AbsolutePoseSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace aft

#endif
