#ifndef ORVANTA_UTIL_ROTATION_MATRIX_QUATERNION_H
#define ORVANTA_UTIL_ROTATION_MATRIX_QUATERNION_H

// The one conversion from a rotation matrix to a quaternion, shared by the
// scalar-first helpers and the rigid transform.

#include <Eigen/Core>

#include <cmath>

namespace util {

// Scalar-first (w, x, y, z) quaternion of a 3x3 rotation block, not
// normalised. Trace branch when the trace is positive, otherwise the branch of
// the largest diagonal entry (ties keep the earlier index), which stays well
// conditioned up to and at 180 degrees.
template <class Scalar, class Block>
Eigen::Matrix<Scalar, 4, 1> rotationBlockToQuaternionWxyz(const Block &block) {
    const auto r = [&block](int row, int col) { return Scalar(block(row, col)); };
    const Scalar trace = r(0, 0) + r(1, 1) + r(2, 2);
    Eigen::Matrix<Scalar, 4, 1> q;
    if (trace > Scalar(0)) {
        const Scalar s = std::sqrt(trace + Scalar(1));
        const Scalar f = Scalar(0.5) / s;
        q << s / Scalar(2), (r(2, 1) - r(1, 2)) * f, (r(0, 2) - r(2, 0)) * f, (r(1, 0) - r(0, 1)) * f;
        return q;
    }
    int i = 0;
    if (r(1, 1) > r(0, 0)) i = 1;
    if (r(2, 2) > r(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const Scalar s = std::sqrt(r(i, i) - r(j, j) - r(k, k) + Scalar(1));
    const Scalar f = Scalar(0.5) / s;
    // Vector part at offset 1.
    q(0) = (r(k, j) - r(j, k)) * f;
    q(1 + i) = s / Scalar(2);
    q(1 + j) = (r(j, i) + r(i, j)) * f;
    q(1 + k) = (r(k, i) + r(i, k)) * f;
    return q;
}

} // namespace util

#endif
