#ifndef ORVANTA_UTIL_MATH_POSE_MATH_H
#define ORVANTA_UTIL_MATH_POSE_MATH_H

// Small operations on 4x4 rigid transforms and projections.

#include "util/math/quaternion.h"

#include <Eigen/Core>

namespace util {

// Rotation block Rᵀ and translation −Rᵀt; T's bottom row is not read and R is
// not checked for orthogonality.
Eigen::Matrix4d invertTransform(const Eigen::Matrix4d &t);

// [R(q)ᵀ p; 0 1] · invertTransform(t), with q read world-to-local.
Eigen::Matrix4d composePoseMatrix(const Eigen::Vector3d &p, const QuaternionWxyz &q, const Eigen::Matrix4d &t);

// (x/z, y/z, 1/z) with its Jacobian, and optionally the second derivatives
// [∂J/∂x, ∂J/∂y, ∂J/∂z] side by side. No guard against z = 0.
Eigen::Vector3d inverseDepthProjection(const Eigen::Vector3d &p, Eigen::Matrix3d &jacobian,
                                       Eigen::Matrix<double, 3, 9> *secondDerivatives = nullptr);

} // namespace util

#endif
