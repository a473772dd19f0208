/*
 * Derives angular rates, interpolated orientations and yaw corrections from scalar-first
 * quaternions. The yaw correction goes through rotation matrices and back, while rates and
 * interpolation work on the coefficients and handle the sign ambiguity of q and -q themselves.
 */
#include "util/math/quaternion.h"

#include <cmath>
#include <limits>

namespace util {
QuaternionWxyz quaternionConjugate(const QuaternionWxyz &q) { return QuaternionWxyz(q(0), -q(1), -q(2), -q(3)); }

QuaternionWxyz rotationMatrixToQuaternion(const Eigen::Matrix3d &r) { return rotationBlockToQuaternionWxyz<double>(r); }

Eigen::Vector3d angularVelocity(const QuaternionWxyz &q1, const QuaternionWxyz &q2, double dt) {
    if (dt <= 0) return Eigen::Vector3d::Zero();
    const Eigen::Vector3d v1 = q1.tail<3>(), v2 = q2.tail<3>();
    // conjugate(q2) ⊗ q1
    double rw = q1(0) * q2(0) + v1.dot(v2);
    Eigen::Vector3d rv = q2(0) * v1 - q1(0) * v2 - v2.cross(v1);
    // Flipping the sign keeps the rotation but brings the half angle to at most 90 degrees, hence
    // the shorter turn.
    if (rw < 0) {
        rw = -rw;
        rv = -rv;
    }
    const double theta = 2 * std::acos(rw);
    // Also taken when rounding puts rw above 1 and acos gives NaN.
    const double f = theta > 1e-6 ? theta / std::sin(theta / 2) : 2.0;
    // rv is the axis times sin(theta/2), so f rescales it to axis times theta: a 90 degree turn
    // over 0.5 s gives about 3.14 rad/s.
    return f * rv / dt;
}

QuaternionWxyz slerp(const QuaternionWxyz &q0, const QuaternionWxyz &q1, double t) {
    const double d = q0.dot(q1);
    const double a = std::abs(d);
    double s0, s1;
    // Near-parallel inputs would make sinTheta vanish and the weights below divide by zero.
    if (a >= 1 - std::numeric_limits<double>::epsilon()) {
        s0 = 1 - t;
        s1 = t;
    } else {
        const double theta = std::acos(a);
        const double sinTheta = std::sin(theta);
        s0 = std::sin((1 - t) * theta) / sinTheta;
        s1 = std::sin(t * theta) / sinTheta;
    }
    if (d < 0) s1 = -s1;
    return s0 * q0 + s1 * q1;
}

Eigen::Matrix3d extractYawRotation(const Eigen::Matrix3d &m) {
    // For a pure yaw the two arguments are 2·sin and 2·cos of the angle, so their common scale
    // cancels.
    const double theta = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
    const double c = std::cos(theta), s = std::sin(theta);
    Eigen::Matrix3d yaw;
    yaw << c, -s, 0, s, c, 0, 0, 0, 1;
    return yaw;
}

QuaternionWxyz yawAlignedRotation(const QuaternionWxyz &qA, const QuaternionWxyz &qB) {
    const Eigen::Matrix3d rA = quaternionToRotationMatrix(qA);
    const Eigen::Matrix3d rB = quaternionToRotationMatrix(qB);
    const Eigen::Matrix3d yaw = extractYawRotation(rA.transpose() * rB);
    // If rB is rA followed on the right by a pure z rotation, this product gives rA back.
    return rotationMatrixToQuaternion(rB * yaw.transpose());
}

} // namespace util
