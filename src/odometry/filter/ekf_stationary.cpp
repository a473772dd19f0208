// Rest periods. When one starts, the filter takes a zero-velocity and a
// gyroscope-bias update from the sample at hand; while it lasts, the
// prediction keeps the state still (see EKFInertial::predict) and the IMU
// readings are summed with exponentially decaying time weights; when it ends,
// the averaged readings tie tilt, accelerometer bias and transform to gravity
// and give a better gyroscope bias (StationaryAccelerometerMeasurement).

#include "odometry/filter/ekf_implementation.h"

#include <cmath>

void EKFImplementation::stationaryStep(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    const double variance = settings.stationaryUpdateVariance;
    const bool gyroBiasUpdates = settings.stationaryGyroBiasVariance > 0;
    if (stationary) {
        if (!wasStationary) {
            zeroVelocityUpdate(variance);
            if (gyroBiasUpdates) gyroBiasUpdate(gyro, settings.stationaryGyroBiasVariance);
            normalizeQuaternions(false);
        }
        if (!settings.stationaryImuAveraging) return;
        if (!wasStationary) {
            stationaryAccSum.setZero();
            stationaryGyroSum.setZero();
            stationaryWeight = 0;
        }
        stationaryWeight += dt;
        stationaryGyroSum += dt * gyro;
        stationaryAccSum += dt * acc;
        const double decay = std::exp(-dt * settings.gyroscopeBiasMeanReversion);
        stationaryWeight *= decay;
        stationaryGyroSum *= decay;
        stationaryAccSum *= decay;
        return;
    }
    if (!wasStationary || stationaryWeight <= 0 || !settings.stationaryImuAveraging) return;
    stationaryAccelerometerUpdate(stationaryAccSum / stationaryWeight, variance);
    if (gyroBiasUpdates) gyroBiasUpdate(stationaryGyroSum / stationaryWeight, settings.stationaryGyroBiasVariance);
    zeroVelocityUpdate(variance);
    normalizeQuaternions(false);
}
