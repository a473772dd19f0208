#ifndef ORVANTA_UTIL_MATH_ROTATION_BETWEEN_H
#define ORVANTA_UTIL_MATH_ROTATION_BETWEEN_H

// The shortest rotation that takes direction `from` onto `to` (neither needs
// unit length), as Eigen's Quaternion::FromTwoVectors gives it. Callers use
// these rather than Eigen's: its nearly-opposite case solves a small SVD whose
// templates cost seconds of compile time in every unit that names them, so
// they are compiled once, here.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

Eigen::Quaterniond quaternionFromTwoVectors(const Eigen::Vector3d &from, const Eigen::Vector3d &to);
Eigen::Quaternionf quaternionFromTwoVectors(const Eigen::Vector3f &from, const Eigen::Vector3f &to);

} // namespace util

#endif
