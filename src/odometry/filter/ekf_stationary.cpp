// Rest periods. When one starts, the filter takes a zero-velocity and a
// gyroscope-bias update from the sample at hand; while it lasts, the
// prediction keeps the state still (see EKFInertial::predict) and the IMU
// readings are summed with exponentially decaying time weights; when it ends,
// the averaged readings tie tilt, accelerometer bias and transform to gravity
// and give a better gyroscope bias.

#include "odometry/filter/ekf_implementation.h"

#include "util/math/quaternion.h"

#include <algorithm>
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

void EKFImplementation::stationaryAccelerometerUpdate(const Eigen::Vector3d &meanAcc, double variance) {
    // Columns after the last bias block would all be zero.
    const int width = std::max(layout.baa, layout.bat) + 3;
    Eigen::Matrix<double, 3, 12> derivatives;
    const Eigen::Matrix3d R = util::quaternionToRotationMatrixDerivative(state.segment<4>(layout.ori), derivatives);
    const Eigen::Vector3d gravity(0, 0, -settings.gravity);
    const bool withTransform = layout.bat >= 0;
    const Eigen::Vector3d corrected =
        withTransform ? Eigen::Vector3d(state.segment<3>(layout.bat).cwiseProduct(meanAcc)) : meanAcc;
    // At rest the accelerometer reads the bias minus gravity in IMU coordinates.
    const Eigen::Vector3d predicted = state.segment<3>(layout.baa) - R * gravity;
    const Eigen::Vector3d innovation = corrected - predicted;

    updateJacobian.setZero(3, width);
    updateJacobian.block<3, 3>(0, layout.baa).setIdentity();
    if (withTransform) updateJacobian.block<3, 3>(0, layout.bat) = -meanAcc.asDiagonal().toDenseMatrix();
    for (int j = 0; j < 4; ++j) updateJacobian.col(layout.ori + j) = -derivatives.block<3, 3>(0, 3 * j) * gravity;
    setIsotropicNoise(3, variance);
    factorInnovationCovariance(updateJacobian, updateNoise);
    updateGain.noalias() = innovationFactor.solve(updateProduct).transpose();
    state.noalias() += updateGain * innovation;
    covariance.noalias() -= updateGain * updateProduct;
}
