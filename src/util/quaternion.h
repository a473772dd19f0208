#ifndef ORVANTA_UTIL_QUATERNION_H
#define ORVANTA_UTIL_QUATERNION_H

// Rotation and quaternion helpers of the filter and its neighbours.
//
// Quaternions here are plain 4-vectors stored SCALAR FIRST (w, x, y, z); the
// aliases below say so at every signature. The public types and util::SE3
// keep quaternions scalar last in their own types (orvanta::Quaternion,
// Eigen::Quaternion); api/outputs/public_conversions.h converts between them.
// An orientation quaternion q is read world-to-local: R(q) maps world
// coordinates into the local frame. Products are Hamilton products.
// Nothing here normalises unless it says so.

#include <Eigen/Core>

namespace util {

using QuaternionWxyz = Eigen::Matrix<double, 4, 1>;
using QuaternionWxyzf = Eigen::Matrix<float, 4, 1>;

// Homogeneous formula: a quaternion of norm n gives n² times a rotation.
Eigen::Matrix3d quaternionToRotationMatrix(const QuaternionWxyz &q);
Eigen::Matrix3f quaternionToRotationMatrix(const QuaternionWxyzf &q);

// R(q), and in `derivative` the blocks [∂R/∂w, ∂R/∂x, ∂R/∂y, ∂R/∂z] side by side.
Eigen::Matrix3d quaternionToRotationMatrixDerivative(const QuaternionWxyz &q, Eigen::Matrix<double, 3, 12> &derivative);
Eigen::Matrix3f quaternionToRotationMatrixDerivative(const QuaternionWxyzf &q, Eigen::Matrix<float, 3, 12> &derivative);

// Not normalised; well conditioned at 180 degrees.
QuaternionWxyz rotationMatrixToQuaternion(const Eigen::Matrix3d &r);

QuaternionWxyz quaternionConjugate(const QuaternionWxyz &q);

// Angular velocity (rad/s) that turns q2 into q1 over dt along the shortest
// path; zero when dt <= 0. Stays finite when the two are equal to rounding.
Eigen::Vector3d angularVelocity(const QuaternionWxyz &q1, const QuaternionWxyz &q2, double dt);

// E = exp(-(dt/2)·Ω(ω)), so that E·q propagates q over dt at rate ω, where
// Ω(ω)·q = (0, ω) ⊗ q. When `derivatives` is given it receives
// [∂E/∂ωx, ∂E/∂ωy, ∂E/∂ωz] from the derivative series of the exponential
// truncated after its third term.
Eigen::Matrix4d propagateQuaternion(const Eigen::Vector3d &omega, double dt,
                                    Eigen::Matrix<double, 4, 12> *derivatives = nullptr);

// Spherical interpolation along the short path, not normalised; a linear blend
// when the inputs are parallel to within machine epsilon.
QuaternionWxyz slerp(const QuaternionWxyz &q0, const QuaternionWxyz &q1, double t);

// Rotation about z by the yaw that best matches the horizontal block of m.
Eigen::Matrix3d extractYawRotation(const Eigen::Matrix3d &m);

// R(qB) with the yaw of R(qA)ᵀ·R(qB) taken out.
QuaternionWxyz yawAlignedRotation(const QuaternionWxyz &qA, const QuaternionWxyz &qB);

} // namespace util

#endif
