/*
 * Each overload forwards its arguments unchanged, so this unit instantiates Eigen's template once
 * for double and once for float.
 */
#include "util/math/rotation_between.h"

namespace util {

Eigen::Quaterniond quaternionFromTwoVectors(const Eigen::Vector3d &from, const Eigen::Vector3d &to) {
    return Eigen::Quaterniond::FromTwoVectors(from, to);
}

Eigen::Quaternionf quaternionFromTwoVectors(const Eigen::Vector3f &from, const Eigen::Vector3f &to) {
    return Eigen::Quaternionf::FromTwoVectors(from, to);
}

} // namespace util
