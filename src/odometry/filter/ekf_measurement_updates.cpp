// Direct measurements of the filter's own blocks: each builds a selection
// Jacobian only as wide as its last measured column, a noise covariance in
// the filter's scaled units and a measurement vector, and hands them to
// linearUpdate. The speed updates take a scalar step of their own.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/ekf_finite_check.h"
#include "odometry/filter/ekf_quaternion.h"

#include <cmath>

namespace {

// Below this the direction of the velocity, and so the speed Jacobian, is
// undefined.
constexpr double MIN_PREDICTED_SPEED = 1e-7;

} // namespace

void EKFImplementation::setIsotropicNoise(int rows, double variance) {
    updateNoise.setIdentity(rows, rows);
    updateNoise *= variance * scale;
}

void EKFImplementation::blockUpdate(const Eigen::VectorXd &z) {
    odometry::requireFinite(z, "measurement");
    odometry::requireFinite(updateNoise, "noise");
    linearUpdate(z, updateJacobian, updateNoise);
}

void EKFImplementation::directUpdate(int column, const Eigen::VectorXd &z, const Eigen::MatrixXd &noise) {
    const int rows = static_cast<int>(z.size());
    updateJacobian.setZero(rows, column + rows);
    updateJacobian.rightCols(rows).setIdentity();
    updateNoise = noise * scale;
    blockUpdate(z);
}

void EKFImplementation::velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &velocityCovariance) {
    directUpdate(layout.vel, velocity, velocityCovariance);
}

void EKFImplementation::zeroVelocityUpdate(double variance) {
    zeroVelocityApplied = true;
    velocityUpdate(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity() * variance);
}

void EKFImplementation::initialZeroVelocityUpdate() {
    if (zeroVelocityApplied) return;
    const double t = timeOffset;
    if (t > settings.initialZeroVelocityDuration) return;
    if (t - lastInitialZeroVelocityTime < settings.initialZeroVelocityInterval) return;
    lastInitialZeroVelocityTime = t;
    // The prior loosens with time: its deviation grows e-fold per time constant.
    const double variance =
        settings.initialZeroVelocityVariance * std::exp(2 * t / settings.initialZeroVelocityTimeConstant);
    velocityUpdate(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity() * variance);
}

void EKFImplementation::gyroBiasUpdate(const Eigen::Vector3d &rate, double variance) {
    directUpdate(layout.bga, rate, Eigen::Matrix3d::Identity() * variance);
}

void EKFImplementation::positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &positionCovariance,
                                       int i) {
    checkTrailPose(i);
    directUpdate(layout.positionIndex(i), position, positionCovariance);
    symmetrizeCovariance();
}

void EKFImplementation::isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int i) {
    positionUpdate(position, Eigen::Matrix3d::Identity() * variance, i);
}

void EKFImplementation::horizontalPositionUpdate(const Eigen::Vector2d &position,
                                                 const Eigen::Matrix2d &positionCovariance, int i) {
    checkTrailPose(i);
    directUpdate(layout.positionIndex(i), position, positionCovariance);
    symmetrizeCovariance();
}

void EKFImplementation::altitudeUpdate(float altitude, double std, int i) {
    checkTrailPose(i);
    directUpdate(layout.positionIndex(i) + 2, Eigen::VectorXd::Constant(1, static_cast<double>(altitude)),
                 Eigen::MatrixXd::Constant(1, 1, std * std));
    symmetrizeCovariance();
}

void EKFImplementation::verticalSpeedUpdate(float verticalSpeed, double std) {
    directUpdate(layout.vel + 2, Eigen::VectorXd::Constant(1, static_cast<double>(verticalSpeed)),
                 Eigen::MatrixXd::Constant(1, 1, std * std));
    symmetrizeCovariance();
}

void EKFImplementation::orientationUpdate(const Eigen::Vector4d &orientation, double variance, int i) {
    // The sign is chosen against the measured pose's own orientation: a trail
    // pose may lie on the other side of the current quaternion.
    const Eigen::Vector4d aligned = odometry::alignedQuaternion(orientation, poseOrientation(i));
    directUpdate(layout.orientationIndex(i), aligned, Eigen::Matrix4d::Identity() * variance);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateSpeed(double speed, double variance) { speedUpdate(3, speed, variance); }

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) { speedUpdate(2, speed, variance); }

void EKFImplementation::speedUpdate(int components, double speed, double variance) {
    odometry::requireFinite(Eigen::Vector2d(speed, variance), "speed or variance");
    const Eigen::VectorXd v = state.segment(layout.vel, components);
    const double predicted = v.norm();
    if (predicted <= MIN_PREDICTED_SPEED) return;
    const int k = layout.vel + components;
    updateJacobian.setZero(1, k);
    updateJacobian.rightCols(components) = v.transpose() / predicted;
    updateProduct.noalias() = updateJacobian * covariance.topRows(k);
    const double innovationVariance = updateProduct.leftCols(k).row(0).dot(updateJacobian.row(0)) + variance * scale;
    updateGain = updateProduct.transpose() / innovationVariance;
    state.noalias() += updateGain.col(0) * (speed - predicted);
    covariance.noalias() -= updateGain * updateProduct;
    normalizeQuaternionAt(layout.ori);
}
