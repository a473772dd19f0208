#ifndef ORVANTA_ODOMETRY_INIT_GRAVITY_HEADING_H
#define ORVANTA_ODOMETRY_INIT_GRAVITY_HEADING_H

// The orientation an initialiser starts from when it has no pose input: the
// direction of gravity from the accelerometer, turned about the vertical by a
// magnetometer sample, a compass heading or the configured heading offset.

#include "odometry/init/vio_init_settings.h"
#include "odometry/records/synced_sample.h"

#include <Eigen/Core>

#include <optional>

namespace odometry {

struct MagnetometerReading {
    double time = 0.0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero(); // IMU frame
    double declinationDegrees = 0.0;
};

// The world-to-IMU rotation that takes the world up axis to the direction of
// the measured specific force a (shortest arc).
Eigen::Matrix3d gravityAlignedRotation(const Eigen::Vector3d &a);

// A compass heading can be used only when a heading sample is stored and the
// forward axis is far enough from vertical under the rotation R.
bool compassForwardCheck(const VioInitSettings &settings, const Eigen::Matrix3d &R,
                         const std::optional<HeadingSample> &heading);

// The yaw about the vertical (radians) from the first available source:
// magnetometer, compass heading (with the forward check), heading offset.
// None when no source is available; the orientation is then R·Rz(yaw).
std::optional<double> gravityHeadingYaw(const VioInitSettings &settings, const Eigen::Matrix3d &R,
                                        const std::optional<MagnetometerReading> &magnetometer,
                                        const std::optional<HeadingSample> &heading);

Eigen::Matrix3d rotationAboutVertical(double angle);

} // namespace odometry

#endif
