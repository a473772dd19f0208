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

// The ray system of a request: the two bearings, the system matrix M = [fa,
// -R fb], its pseudo-inverse and the baseline it is solved for.
struct RaySystem {
    Eigen::Matrix3d relativeRotation; // B into A
    Eigen::Vector3d centerOffset;
    Eigen::Vector3d baseline; // B's centre seen from A
    Eigen::Vector3d fa, fb;
    Matrix3x2 m;
    Matrix2x3 p;
    Eigen::Vector2d depths; // along A's ray, along B's ray
};

// The point's derivatives by both poses and the time shift: every column is a
// change of the depth along A's ray (and of that ray, for the time shift).
void writeTwoPoseJacobian(const TwoPoseTriangulation &request, const RaySystem &rays, TwoPoseJacobian &jacobian) {
    const Eigen::Matrix3d &rotationA = request.poseA.rotation;
    const Eigen::Matrix3d &rotationB = request.poseB.rotation;
    const Eigen::Vector3d &fa = rays.fa;
    const Eigen::Vector3d &fb = rays.fb;
    // dλ along a change (dM, de) of the ray system.
    const auto depthChange = [&](const Matrix3x2 &dm, const Eigen::Vector3d &de) {
        return (pseudoInverseDerivative3x2(rays.m, rays.p, dm) * rays.baseline + rays.p * de)(0);
    };
    for (int i = 0; i < 3; ++i) {
        jacobian.col(i) = rays.p.row(0).dot(-rotationA.col(i)) * fa;
        jacobian.col(7 + i) = rays.p.row(0).dot(rotationA.col(i)) * fa;
    }
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &dA = request.poseA.rotationDerivatives[k];
        const Eigen::Matrix3d &dB = request.poseB.rotationDerivatives[k];
        Matrix3x2 dm = Matrix3x2::Zero();
        dm.col(1) = -(dA * rotationB.transpose()) * fb;
        jacobian.col(3 + k) = depthChange(dm, dA * rays.centerOffset) * fa;
        dm.col(1) = -(rotationA * dB.transpose()) * fb;
        jacobian.col(10 + k) = depthChange(dm, Eigen::Vector3d::Zero()) * fa;
    }
    if (request.withTimeShift) {
        const Eigen::Vector3d dfa = bearingMotion(request.observationA, fa, request.imageVelocityA);
        const Eigen::Vector3d dfb = bearingMotion(request.observationB, fb, request.imageVelocityB);
        Matrix3x2 dm;
        dm.col(0) = dfa;
        dm.col(1) = -rays.relativeRotation * dfb;
        jacobian.col(14) = rays.depths(0) * dfa + depthChange(dm, Eigen::Vector3d::Zero()) * fa;
    } else {
        jacobian.col(14).setZero();
    }
}

} // namespace

bool TwoPoseTriangulation::triangulate(Eigen::Vector3d &point, TwoPoseJacobian *jacobian) const {
    RaySystem rays;
    rays.relativeRotation = poseA.rotation * poseB.rotation.transpose();
    rays.centerOffset = poseB.center - poseA.center;
    rays.baseline = poseA.rotation * rays.centerOffset;
    if (rays.baseline.cwiseAbs().maxCoeff() < MIN_BASELINE) return false;

    rays.fa = bearing(observationA);
    rays.fb = bearing(observationB);
    rays.m.col(0) = rays.fa;
    rays.m.col(1) = -rays.relativeRotation * rays.fb;
    rays.p = pseudoInverse3x2(rays.m);
    rays.depths = rays.p * rays.baseline;
    point = rays.depths(0) * rays.fa;
    if (withJacobian && jacobian != nullptr) writeTwoPoseJacobian(*this, rays, *jacobian);
    return true;
}

} // namespace odometry
