// The record's names of the absolute-pose settings.

#include "aft/window/absolute_pose_settings.h"

#include "parameters/parameters.h"

namespace aft {

// Copies the absolute-pose switches, the spread and the covariance scales from the parameter
// record, assigning every field so that no struct default survives.
AbsolutePoseSettings AbsolutePoseSettings::fromParameters(const odometry::Parameters &parameters) {
    AbsolutePoseSettings settings;
    settings.enabled = parameters.slam.useAbsolutePosePrior;
    settings.useOrientation = parameters.slam.absolutePosePriorOrientation;
    settings.minSpread = parameters.slam.absolutePoseAlignmentMinSpread;
    // Slot 0 is GNSS and slot 1 the external pose; both arrays must keep this order.
    settings.positionStd = {parameters.core.gnssPositionStd, parameters.core.externalPosePositionStd};
    settings.orientationStd = {parameters.core.gnssOrientationStd, parameters.core.externalPoseOrientationStd};
    return settings;
}

} // namespace aft
