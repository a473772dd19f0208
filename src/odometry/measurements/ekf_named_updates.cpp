// The filter's named measurement updates: each builds its measurement and
// hands it to EKFImplementation::update. What is left here is the filter's
// own bookkeeping around them (the start-up zero-velocity prior's clock).

#include "odometry/filter/ekf_implementation.h"

#include "odometry/measurements/altitude_measurement.h"
#include "odometry/measurements/gyro_bias_measurement.h"
#include "odometry/measurements/horizontal_direction_measurement.h"
#include "odometry/measurements/magnetometer_heading_measurement.h"
#include "odometry/measurements/orientation_measurement.h"
#include "odometry/measurements/position_measurement.h"
#include "odometry/measurements/relative_trail_pose_measurement.h"
#include "odometry/measurements/speed_measurement.h"
#include "odometry/measurements/stationary_accelerometer_measurement.h"
#include "odometry/measurements/trail_pose_measurement.h"
#include "odometry/measurements/velocity_measurement.h"
#include "odometry/measurements/vertical_speed_measurement.h"

#include <cmath>

// The common end of the three velocity updates that work on the full vector: a given velocity, a
// detected standstill and the start-up prior.
void EKFImplementation::velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &velocityCovariance) {
    update(odometry::VelocityMeasurement(velocity, velocityCovariance));
}

// The flag is raised before the update runs, and while it is set initialZeroVelocityUpdate returns
// at once, so the start-up prior no longer competes with this update.
void EKFImplementation::zeroVelocityUpdate(double variance) {
    zeroVelocityApplied = true;
    velocityUpdate(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity() * variance);
}

// May be called as often as the caller likes: the flag, the duration and the interval decide
// whether the prior is applied.
void EKFImplementation::initialZeroVelocityUpdate() {
    if (zeroVelocityApplied) return;
    const double t = timeOffset;
    if (t > settings.initialZeroVelocityDuration) return;
    if (t - lastInitialZeroVelocityTime < settings.initialZeroVelocityInterval) return;
    // Recorded before the update, so the interval counts from this attempt whatever the update
    // makes of it.
    lastInitialZeroVelocityTime = t;
    // The prior loosens with time: its deviation grows e-fold per time constant.
    const double variance =
        settings.initialZeroVelocityVariance * std::exp(2 * t / settings.initialZeroVelocityTimeConstant);
    // Goes to velocityUpdate directly, because zeroVelocityUpdate would set the flag and end the
    // prior after its first use. At t = 0 the variance is the setting itself; after one time
    // constant it is e² ≈ 7.4 times as large.
    velocityUpdate(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity() * variance);
}

void EKFImplementation::updateSpeed(double speed, double variance) {
    update(odometry::SpeedMeasurement::speed(speed, variance));
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    update(odometry::SpeedMeasurement::horizontalSpeed(speed, variance));
}

void EKFImplementation::gyroBiasUpdate(const Eigen::Vector3d &rate, double variance) {
    update(odometry::GyroBiasMeasurement(rate, variance));
}

// The index i selects the pose, -1 for the current one. The covariance is a full matrix, so
// correlated axes are kept.
void EKFImplementation::positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &positionCovariance,
                                       int i) {
    update(odometry::PositionMeasurement(position, positionCovariance, i));
}

// The same variance on each axis, without correlation between them.
void EKFImplementation::isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int i) {
    positionUpdate(position, Eigen::Matrix3d::Identity() * variance, i);
}

// Height is not measured here, yet it can still move through its covariance with east and north.
void EKFImplementation::horizontalPositionUpdate(const Eigen::Vector2d &position,
                                                 const Eigen::Matrix2d &positionCovariance, int i) {
    update(odometry::HorizontalPositionMeasurement(position, positionCovariance, i));
}

// Takes a standard deviation, which the measurement squares: 0.5 m becomes a variance of 0.25 m².
// Passing a variance here would weight the altitude wrongly.
void EKFImplementation::altitudeUpdate(float altitude, double std, int i) {
    update(odometry::AltitudeMeasurement(altitude, std, i));
}

void EKFImplementation::verticalSpeedUpdate(float verticalSpeed, double std) {
    update(odometry::VerticalSpeedMeasurement(verticalSpeed, std));
}

// Either sign of the quaternion may be passed, since q and -q are the same rotation and the
// measurement picks the one on the side of the estimated pose.
void EKFImplementation::orientationUpdate(const Eigen::Vector4d &orientation, double variance, int i) {
    update(odometry::OrientationMeasurement(orientation, variance, i));
}

// One variance applies to the whole list; each entry names its own trail pose.
void EKFImplementation::trailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                        bool withOrientation) {
    update(odometry::TrailPoseMeasurement(poses, variance, withOrientation));
}

void EKFImplementation::relativeTrailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                                bool withOrientation) {
    update(odometry::RelativeTrailPoseMeasurement(poses, variance, withOrientation));
}

void EKFImplementation::horizontalDirectionUpdate(double heading, const Eigen::Vector3d &deviceVector, double variance,
                                                  int i, double gate, bool useBias) {
    update(odometry::HorizontalDirectionMeasurement(heading, deviceVector, variance, i, gate, useBias));
}

// The device vector is the fixed forward axis of the IMU and not a sensor reading, hence no bias.
// The gate of -1 leaves the chi-squared gate off.
void EKFImplementation::headingUpdate(float heading, double variance, int i) {
    horizontalDirectionUpdate(static_cast<double>(heading), settings.imuForward, variance, i, -1, false);
}

// bmaDefault is subtracted from the reading only when the state has no magnetometer bias block;
// otherwise the estimated bias is used and corrected.
void EKFImplementation::magnetometerHeadingUpdate(const Eigen::Vector3d &magnetometer, double heading, double variance,
                                                  int i) {
    update(odometry::MagnetometerHeadingMeasurement(magnetometer, heading, variance, i, bmaDefault));
}

void EKFImplementation::stationaryAccelerometerUpdate(const Eigen::Vector3d &meanAcc, double variance) {
    update(odometry::StationaryAccelerometerMeasurement(meanAcc, variance, settings.gravity));
}
