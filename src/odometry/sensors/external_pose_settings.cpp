#include "odometry/sensors/external_pose_settings.h"

#include "parameters/parameters.h"
#include "slam/records/pose_sample.h"
#include "util/base/error.h"

namespace odometry {

ExternalPoseSettings ExternalPoseSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    ExternalPoseSettings s;
    s.fusion = core.useExternalPoseUpdates;
    s.horizontalOnly = core.externalPoseCombinedUpdate;
    s.useOrientation = core.useExternalPoseOrientation;
    s.alwaysReanchor = core.externalPoseInitOnly;
    s.alignHeadingFromPositions = core.headingFromExternalPoses;
    s.alignDistance = core.headingFromExternalPosesMinDistance;
    s.altitudeStd = core.externalAltitudeStd;
    s.positionStd[slam::PoseSample::GNSS] = core.gnssPositionStd;
    s.positionStd[slam::PoseSample::EXTERNAL] = core.externalPosePositionStd;
    s.orientationStd[slam::PoseSample::GNSS] = core.gnssOrientationStd;
    s.orientationStd[slam::PoseSample::EXTERNAL] = core.externalPoseOrientationStd;
    s.slamUsesOrientation = parameters.slam.absolutePosePriorOrientation;
    return s;
}

int ExternalPoseSettings::kindIndex(int kind) {
    if (kind != slam::PoseSample::GNSS && kind != slam::PoseSample::EXTERNAL)
        util::throwError("Unknown pose sample kind %d.", kind);
    return kind;
}

} // namespace odometry
