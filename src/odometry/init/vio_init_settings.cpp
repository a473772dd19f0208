#include "odometry/init/vio_init_settings.h"

#include "parameters/parameters.h"

#include <vector>

namespace odometry {
namespace {

// Optional vector settings take effect only with exactly three values.
std::optional<Eigen::Vector3d> threeValues(const std::vector<double> &values) {
    if (values.size() != 3) return std::nullopt;
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

} // namespace

VioInitSettings VioInitSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    VioInitSettings s;
    s.headingFromVelocity = core.headingFromVelocity;
    s.imuForward = Eigen::Map<const Eigen::Vector3d>(parameters.imuForward.data());
    s.velocityMaxAge = core.auxiliarySampleWindow;
    s.headingOffsetDegrees = core.initialHeadingDegrees;
    s.magnetometerOffset = threeValues(core.initialMagnetometerBias);
    s.fixedPosition = threeValues(core.initialPosition);
    s.fixedVelocity = threeValues(core.initialVelocity);
    s.externalInitVelocityStd = core.initialVelocityStd;
    s.requireGlobalPose = core.vioInitWaitForPose;
    s.fromPoseInput = core.useVps;
    s.globalPoseRequired = core.headingFromExternalPoses;
    s.requireGlobalVelocity = core.vioInitWaitForPoseAndVelocity;
    s.waitForPosition = core.useGnss;
    s.useVelocity = core.useVelocity;
    s.headingEnabled = core.useHeading;
    s.magnetometerEnabled = core.useMagnetometer;
    s.useMagnetometer = core.magnetometerHeadingInit;
    s.useExternalPoseOrientation = core.useExternalPoseOrientation;
    s.useTakeOffInit = core.useTakeOffInit;
    return s;
}

} // namespace odometry
