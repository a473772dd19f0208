#ifndef ORVANTA_UTIL_MATH_LIE_H
#define ORVANTA_UTIL_MATH_LIE_H

// Exponential and logarithm maps of rotations and rigid transforms, on top of
// util::SE3 and Eigen quaternions. Tangent vectors of SE(3) are 6-vectors with
// the translation part first and the rotation vector second; Exp of a twist
// (v, ω) is (Exp(ω), V(ω)·v) with V the left Jacobian of SO(3).

#include "util/math/se3.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace util {
namespace lie {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Below this angle the series forms are used (their error is far below
// double rounding there).
constexpr double SMALL_ANGLE = 1e-8;

// Cross-product matrix: hat(a)·b = a × b, in a's scalar type.
template <class Derived>
inline Eigen::Matrix<typename Derived::Scalar, 3, 3> hat(const Eigen::MatrixBase<Derived> &a) {
    static_assert(Derived::SizeAtCompileTime == 3 || Derived::SizeAtCompileTime == Eigen::Dynamic, "a 3-vector");
    using T = typename Derived::Scalar;
    Eigen::Matrix<T, 3, 3> m;
    m << T(0), -a(2), a(1), a(2), T(0), -a(0), -a(1), a(0), T(0);
    return m;
}

// Inverse of hat on a skew-symmetric matrix.
inline Eigen::Vector3d vee(const Eigen::Matrix3d &m) { return Eigen::Vector3d(m(2, 1), m(0, 2), m(1, 0)); }

// Unit quaternion of a rotation vector.
inline Eigen::Quaterniond so3Exp(const Eigen::Vector3d &omega) {
    const double theta2 = omega.squaredNorm();
    const double theta = std::sqrt(theta2);
    double real, imagFactor;
    if (theta < SMALL_ANGLE) {
        real = 1 - theta2 / 8;
        imagFactor = 0.5 - theta2 / 48;
    } else {
        real = std::cos(theta / 2);
        imagFactor = std::sin(theta / 2) / theta;
    }
    return Eigen::Quaterniond(real, imagFactor * omega.x(), imagFactor * omega.y(), imagFactor * omega.z());
}

// Rotation vector of a quaternion (normalised first), angle in [0, π].
inline Eigen::Vector3d so3Log(const Eigen::Quaterniond &rotation) {
    Eigen::Quaterniond q = rotation.normalized();
    // q and -q are the same rotation; the one with w >= 0 has the smaller angle.
    if (q.w() < 0) q.coeffs() = -q.coeffs();
    const double n = q.vec().norm();
    if (n < SMALL_ANGLE) return (2 / q.w() * (1 - n * n / (3 * q.w() * q.w()))) * q.vec();
    return (2 * std::atan2(n, q.w()) / n) * q.vec();
}

// Left Jacobian of SO(3), V(ω) = Σ hat(ω)^k / (k + 1)!; the series form is
// used up to θ² = seriesBelowSquared (inclusive).
inline Eigen::Matrix3d so3LeftJacobian(const Eigen::Vector3d &omega,
                                       double seriesBelowSquared = SMALL_ANGLE * SMALL_ANGLE) {
    const double theta2 = omega.squaredNorm();
    const Eigen::Matrix3d w = hat(omega);
    if (!(theta2 > seriesBelowSquared)) return Eigen::Matrix3d::Identity() + 0.5 * w + w * w / 6;
    const double theta = std::sqrt(theta2);
    return Eigen::Matrix3d::Identity() + (1 - std::cos(theta)) / theta2 * w +
           (theta - std::sin(theta)) / (theta2 * theta) * w * w;
}

// Inverse of the left Jacobian for angles up to π (callers keep θ ≤ π):
// I − H/2 + c·H², c = 1/θ² − cos(θ/2) / (2θ·sin(θ/2)); the half angles keep
// c accurate near π, where sin θ and 1 + cos θ have no digits left. Up to
// θ² = seriesBelowSquared (inclusive) c takes its series value 1/12; from
// π − limitWithinPi on (when positive) its limit 1/π².
inline Eigen::Matrix3d so3LeftJacobianInverse(const Eigen::Vector3d &omega,
                                              double seriesBelowSquared = SMALL_ANGLE * SMALL_ANGLE,
                                              double limitWithinPi = 0) {
    const double theta2 = omega.squaredNorm();
    const Eigen::Matrix3d w = hat(omega);
    double c = 1.0 / 12;
    if (theta2 > seriesBelowSquared) {
        const double theta = std::sqrt(theta2);
        c = limitWithinPi > 0 && theta >= M_PI - limitWithinPi
                ? 1 / (M_PI * M_PI)
                : 1 / theta2 - std::cos(theta / 2) / (2 * theta * std::sin(theta / 2));
    }
    return Eigen::Matrix3d::Identity() - 0.5 * w + c * w * w;
}

// Inverse of the right Jacobian, JrInv(ω) = JlInv(−ω), under the same rules.
inline Eigen::Matrix3d so3RightJacobianInverse(const Eigen::Vector3d &omega,
                                               double seriesBelowSquared = SMALL_ANGLE * SMALL_ANGLE,
                                               double limitWithinPi = 0) {
    return so3LeftJacobianInverse(-omega, seriesBelowSquared, limitWithinPi);
}

// Right Jacobian of SO(3): Exp(ω + δ) ≈ Exp(ω)·Exp(Jr(ω)·δ), Jr(ω) = V(−ω).
inline Eigen::Matrix3d so3RightJacobian(const Eigen::Vector3d &omega) { return so3LeftJacobian(-omega); }

// Rigid transform of a twist (translation first).
inline SE3d se3Exp(const Vector6d &twist) {
    const Eigen::Vector3d omega = twist.tail<3>();
    return SE3d::fromTranslationQuaternion(so3LeftJacobian(omega) * twist.head<3>(), so3Exp(omega));
}

// Twist of a rigid transform (translation first); the quaternion is normalised.
inline Vector6d se3Log(const SE3d &transform) {
    const Eigen::Vector3d omega = so3Log(transform.rotation());
    Vector6d twist;
    twist << so3LeftJacobianInverse(omega) * transform.translation(), omega;
    return twist;
}

// Adjoint (translation first): T·Exp(ξ)·T⁻¹ = Exp(adjoint(T)·ξ).
inline Matrix6d se3Adjoint(const SE3d &transform) {
    const Eigen::Matrix3d r = transform.normalized().rotationMatrix();
    Matrix6d adjoint;
    adjoint.topLeftCorner<3, 3>() = r;
    adjoint.topRightCorner<3, 3>() = hat(transform.translation()) * r;
    adjoint.bottomLeftCorner<3, 3>().setZero();
    adjoint.bottomRightCorner<3, 3>() = r;
    return adjoint;
}

// Inverse of a transform whose quaternion may have drifted from unit length.
inline SE3d normalizedInverse(const SE3d &transform) { return transform.normalized().inverse(); }

} // namespace lie
} // namespace util

#endif
