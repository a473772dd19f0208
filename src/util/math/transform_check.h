#ifndef ORVANTA_UTIL_MATH_TRANSFORM_CHECK_H
#define ORVANTA_UTIL_MATH_TRANSFORM_CHECK_H

// Checks of the rotations and rigid transforms read from calibrations:
// nearly orthonormal rotations are repaired with a warning, others only warned
// about.

#include <Eigen/Core>

#include <string>

namespace util {

// |1 - det R| <= 0.001 and |R R^T - I| (Frobenius) <= 0.01.
bool isRotationMatrix(const Eigen::Matrix3d &rotation);

// The rotation of the normalized quaternion of R (trace method).
Eigen::Matrix3d orthonormalizeRotation(const Eigen::Matrix3d &rotation);

// Replaces a nearly orthonormal R by its orthonormalized form; warns naming
// `name` whenever R is not a rotation.
void checkRotationMatrix(Eigen::Matrix3d &rotation, const std::string &name);

// checkRotationMatrix on the rotation block; warns when the bottom row is not
// (0, 0, 0, 1), which it leaves as it is.
void checkRigidTransform(Eigen::Matrix4d &transform, const std::string &name);

} // namespace util

#endif
