#ifndef ORVANTA_ODOMETRY_FILTER_EKF_UPDATE_SETTINGS_H
#define ORVANTA_ODOMETRY_FILTER_EKF_UPDATE_SETTINGS_H

// The settings of the filter's measurement, stationary and heading updates,
// read from the parameter record in one place. Several configuration keys
// keep historical names that no longer say what they hold (a "Std" that is a
// variance, for instance); the field names here say it.

#include <Eigen/Core>

namespace odometry {

struct Parameters;

struct EKFUpdateSettings {
    // Covariance step of the Kalman updates in Joseph form.
    bool useJosephForm;

    // Rest periods: variance of the zero-velocity and averaged accelerometer
    // updates, and of the gyroscope-bias updates (0 or less: none).
    double stationaryUpdateVariance;
    double stationaryGyroBiasVariance;
    // Average the readings of a rest period and apply them when it ends.
    bool stationaryImuAveraging;
    // The prediction keeps the state still while at rest.
    bool stationaryFreezePropagation;
    // Decay rate (1/s) of the rest-period sums.
    double gyroscopeBiasMeanReversion;

    // Start-up zero-velocity prior.
    double initialZeroVelocityVariance;
    double initialZeroVelocityTimeConstant; // s; the deviation grows e-fold per constant
    double initialZeroVelocityInterval; // s between two priors
    double initialZeroVelocityDuration; // s after the clock started

    double gravity;
    // The IMU's forward axis from the calibration; zero when not given.
    Eigen::Vector3d imuForward;

    // Throws "x:686" when averaging is asked without frozen propagation: the
    // averaged updates would be taken against a state that kept moving.
    explicit EKFUpdateSettings(const Parameters &parameters);
};

} // namespace odometry

#endif
