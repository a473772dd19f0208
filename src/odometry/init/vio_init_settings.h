/*
 * Holds by value what the start-up decision reads from the parameters, so that an instance stays
 * usable after the Parameters object it was built from is gone.
 */
#ifndef ORVANTA_ODOMETRY_INIT_VIO_INIT_SETTINGS_H
#define ORVANTA_ODOMETRY_INIT_VIO_INIT_SETTINGS_H

// The settings the VIO initialisation reads.

#include <Eigen/Core>

#include <optional>

namespace odometry {

struct Parameters;

struct VioInitSettings {
    bool headingFromVelocity = false;
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();
    double velocityMaxAge = 1.2; // s before a frame sample
    double headingOffsetDegrees = 0.0;
    // These three are nullopt when not configured, which keeps a setting of all zeros distinct
    // from no setting; fromParameters fills them only from lists of exactly three values.
    std::optional<Eigen::Vector3d> magnetometerOffset;
    std::optional<Eigen::Vector3d> fixedPosition;
    std::optional<Eigen::Vector3d> fixedVelocity;
    double externalInitVelocityStd = 0.01;
    bool requireGlobalPose = false;
    bool fromPoseInput = false;
    bool globalPoseRequired = false;
    bool requireGlobalVelocity = false;
    bool waitForPosition = true;
    bool useVelocity = true;
    bool headingEnabled = true;
    bool magnetometerEnabled = true;
    bool useMagnetometer = false;
    bool useExternalPoseOrientation = true;
    bool useTakeOffInit = false;

    static VioInitSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
