#ifndef ORVANTA_ODOMETRY_FILTER_EKF_QUATERNION_H
#define ORVANTA_ODOMETRY_FILTER_EKF_QUATERNION_H

// Quaternion product matrices of the filter, scalar first (w, x, y, z).

#include <Eigen/Core>

namespace odometry {

// L(q) with q ⊗ p = L(q) p.
inline Eigen::Matrix4d leftProductMatrix(const Eigen::Vector4d &q) {
    Eigen::Matrix4d m;
    m << q(0), -q(1), -q(2), -q(3),
        q(1), q(0), -q(3), q(2),
        q(2), q(3), q(0), -q(1),
        q(3), -q(2), q(1), q(0);
    return m;
}

// E(r) with p ⊗ r = E(r) p.
inline Eigen::Matrix4d rightProductMatrix(const Eigen::Vector4d &r) {
    Eigen::Matrix4d m;
    m << r(0), -r(1), -r(2), -r(3),
        r(1), r(0), r(3), -r(2),
        r(2), -r(3), r(0), r(1),
        r(3), r(2), -r(1), r(0);
    return m;
}

// Rotation of a unit quaternion by the formula that assumes unit norm.
inline Eigen::Matrix3d unitQuaternionRotation(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d r;
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return r;
}

// q or -q, whichever lies on the side of `reference` (-q on a tie): both
// stand for one rotation, but a linear update compares components.
inline Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &q, const Eigen::Vector4d &reference) {
    return (q + reference).squaredNorm() > (q - reference).squaredNorm() ? q : Eigen::Vector4d(-q);
}

} // namespace odometry

#endif
