#include "odometry/update/pseudo_inverse_3x2.h"

#include <Eigen/QR>

namespace odometry {

Matrix2x3 pseudoInverse3x2(const Matrix3x2 &m) {
    // A zero third column makes the decomposition square; its row of the
    // pseudo-inverse is zero and dropped.
    Eigen::Matrix3d n = Eigen::Matrix3d::Zero();
    n.leftCols<2>() = m;
    const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> decomposition(n);
    const Eigen::Matrix3d inverse = decomposition.pseudoInverse();
    return inverse.topRows<2>();
}

Matrix2x3 pseudoInverseDerivative3x2(const Matrix3x2 &m, const Matrix2x3 &p, const Matrix3x2 &dm) {
    Matrix2x3 dp = -p * dm * p;
    dp += p * p.transpose() * dm.transpose() * (Eigen::Matrix3d::Identity() - m * p);
    dp += (Eigen::Matrix2d::Identity() - p * m) * dm.transpose() * p.transpose() * p;
    return dp;
}

} // namespace odometry
