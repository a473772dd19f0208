#include "odometry/update/two_pose_triangulation.h"

#include "odometry/update/pseudo_inverse_3x2.h"

#include <cmath>

namespace odometry {
namespace {

constexpr double MIN_BASELINE = 0.001; // metres, along each axis of camera A

Eigen::Vector3d bearing(const Eigen::Vector2d &observation) {
    return Eigen::Vector3d(observation.x(), observation.y(), 1).normalized();
}

// Derivative of the unit bearing of an observation moving by `velocity`.
Eigen::Vector3d bearingMotion(const Eigen::Vector2d &observation, const Eigen::Vector3d &bearing,
                              const Eigen::Vector2d &velocity) {
    const double norm = std::sqrt(observation.squaredNorm() + 1);
    return (Eigen::Matrix3d::Identity() - bearing * bearing.transpose()) / norm *
           Eigen::Vector3d(velocity.x(), velocity.y(), 0);
}

} // namespace

bool TwoPoseTriangulation::triangulate(Eigen::Vector3d &point, TwoPoseJacobian *jacobian) const {
    const Eigen::Matrix3d &rotationA = poseA.rotation;
    const Eigen::Matrix3d &rotationB = poseB.rotation;
    const Eigen::Matrix3d relativeRotation = rotationA * rotationB.transpose(); // B into A
    const Eigen::Vector3d centerOffset = poseB.center - poseA.center;
    const Eigen::Vector3d baseline = rotationA * centerOffset; // B's centre seen from A
    if (baseline.cwiseAbs().maxCoeff() < MIN_BASELINE) return false;

    const Eigen::Vector3d fa = bearing(observationA);
    const Eigen::Vector3d fb = bearing(observationB);
    Matrix3x2 m;
    m.col(0) = fa;
    m.col(1) = -relativeRotation * fb;
    const Matrix2x3 p = pseudoInverse3x2(m);
    const Eigen::Vector2d depths = p * baseline; // along A's ray, along B's ray
    point = depths(0) * fa;
    if (!withJacobian || jacobian == nullptr) return true;

    // dλ along a change (dM, de) of the ray system.
    const auto depthChange = [&](const Matrix3x2 &dm, const Eigen::Vector3d &de) {
        return (pseudoInverseDerivative3x2(m, p, dm) * baseline + p * de)(0);
    };
    for (int i = 0; i < 3; ++i) {
        jacobian->col(i) = p.row(0).dot(-rotationA.col(i)) * fa;
        jacobian->col(7 + i) = p.row(0).dot(rotationA.col(i)) * fa;
    }
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &dA = poseA.rotationDerivatives[k];
        const Eigen::Matrix3d &dB = poseB.rotationDerivatives[k];
        Matrix3x2 dm = Matrix3x2::Zero();
        dm.col(1) = -(dA * rotationB.transpose()) * fb;
        jacobian->col(3 + k) = depthChange(dm, dA * centerOffset) * fa;
        dm.col(1) = -(rotationA * dB.transpose()) * fb;
        jacobian->col(10 + k) = depthChange(dm, Eigen::Vector3d::Zero()) * fa;
    }
    if (withTimeShift) {
        const Eigen::Vector3d dfa = bearingMotion(observationA, fa, imageVelocityA);
        const Eigen::Vector3d dfb = bearingMotion(observationB, fb, imageVelocityB);
        Matrix3x2 dm;
        dm.col(0) = dfa;
        dm.col(1) = -relativeRotation * dfb;
        jacobian->col(14) = depths(0) * dfa + depthChange(dm, Eigen::Vector3d::Zero()) * fa;
    } else {
        jacobian->col(14).setZero();
    }
    return true;
}

} // namespace odometry
