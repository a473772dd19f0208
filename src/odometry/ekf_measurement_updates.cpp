// Direct measurements of the filter's own blocks: each builds a selection
// Jacobian only as wide as its last measured column, a noise covariance in
// the filter's scaled units and a measurement vector, and hands them to
// linearUpdate. The speed updates take a scalar step of their own.

#include "odometry/ekf_implementation.h"

#include "odometry/ekf_quaternion.h"

#include <cmath>

namespace {

// Below this the direction of the velocity, and so the speed Jacobian, is
// undefined.
constexpr double MIN_PREDICTED_SPEED = 1e-7;

} // namespace

void EKFImplementation::measureBlock(int rows, int column, int cols) {
    updateJacobian.setZero(rows, cols);
    updateJacobian.block(0, column, rows, rows).setIdentity();
}

void EKFImplementation::setIsotropicNoise(int rows, double variance) {
    updateNoise.setIdentity(rows, rows);
    updateNoise *= variance * scale;
}

void EKFImplementation::blockUpdate(const Eigen::VectorXd &z) { linearUpdate(z, updateJacobian, updateNoise); }

void EKFImplementation::velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &velocityCovariance) {
    measureBlock(3, layout.vel, layout.vel + 3);
    updateNoise = velocityCovariance * scale;
    blockUpdate(velocity);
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
    measureBlock(3, layout.bga, layout.bga + 3);
    setIsotropicNoise(3, variance);
    blockUpdate(rate);
}

void EKFImplementation::positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &positionCovariance,
                                       int i) {
    checkTrailPose(i);
    const int c = layout.positionIndex(i);
    measureBlock(3, c, c + 3);
    updateNoise = positionCovariance * scale;
    blockUpdate(position);
    symmetrizeCovariance();
}

void EKFImplementation::isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int i) {
    positionUpdate(position, Eigen::Matrix3d::Identity() * variance, i);
}

void EKFImplementation::horizontalPositionUpdate(const Eigen::Vector2d &position,
                                                 const Eigen::Matrix2d &positionCovariance, int i) {
    checkTrailPose(i);
    const int c = layout.positionIndex(i);
    measureBlock(2, c, c + 2);
    updateNoise = positionCovariance * scale;
    blockUpdate(position);
    symmetrizeCovariance();
}

void EKFImplementation::altitudeUpdate(float altitude, double std, int i) {
    checkTrailPose(i);
    const int c = layout.positionIndex(i);
    measureBlock(1, c + 2, c + 3);
    setIsotropicNoise(1, std * std);
    blockUpdate(Eigen::VectorXd::Constant(1, static_cast<double>(altitude)));
    symmetrizeCovariance();
}

void EKFImplementation::verticalSpeedUpdate(float verticalSpeed, double std) {
    measureBlock(1, layout.vel + 2, layout.vel + 3);
    setIsotropicNoise(1, std * std);
    blockUpdate(Eigen::VectorXd::Constant(1, static_cast<double>(verticalSpeed)));
    symmetrizeCovariance();
}

void EKFImplementation::orientationUpdate(const Eigen::Vector4d &orientation, double variance, int i) {
    // The sign is chosen against the measured pose's own orientation: a trail
    // pose may lie on the other side of the current quaternion.
    const Eigen::Vector4d aligned = odometry::alignedQuaternion(orientation, poseOrientation(i));
    const int c = layout.orientationIndex(i);
    measureBlock(4, c, c + 4);
    setIsotropicNoise(4, variance);
    blockUpdate(aligned);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateSpeed(double speed, double variance) { speedUpdate(3, speed, variance); }

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) { speedUpdate(2, speed, variance); }

void EKFImplementation::speedUpdate(int components, double speed, double variance) {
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
