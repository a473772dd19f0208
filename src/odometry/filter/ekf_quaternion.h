#ifndef ORVANTA_ODOMETRY_FILTER_EKF_QUATERNION_H
#define ORVANTA_ODOMETRY_FILTER_EKF_QUATERNION_H

// Quaternion choices that are the filter's own, scalar first (w, x, y, z).
// Conversions, products and rotation matrices are in util/quaternion.h.

#include <Eigen/Core>

namespace odometry {

// q or -q, whichever lies on the side of `reference` (-q on a tie): both
// stand for one rotation, but a linear update compares components.
inline Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &q, const Eigen::Vector4d &reference) {
    return (q + reference).squaredNorm() > (q - reference).squaredNorm() ? q : Eigen::Vector4d(-q);
}

} // namespace odometry

#endif
