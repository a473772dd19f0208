#include "odometry/update/pseudo_inverse_3x2.h"

#include <Eigen/QR>

#include <limits>

namespace odometry {

Matrix2x3 pseudoInverse3x2(const Matrix3x2 &m) {
    // Three machine epsilons relative to the largest pivot, as for the 3 x 3
    // matrix [M | 0]: its zero column is never a pivot before M's columns,
    // so both have the same rank and pseudo-inverse (with a zero third row).
    Eigen::CompleteOrthogonalDecomposition<Matrix3x2> decomposition;
    decomposition.setThreshold(3 * std::numeric_limits<double>::epsilon());
    decomposition.compute(m);
    switch (decomposition.rank()) {
    case 2: return decomposition.pseudoInverse();
    case 1:
        // M = σ u vᵀ gives M⁺ = v uᵀ / σ = Mᵀ / σ², σ² = |M|²; done by hand
        // because the decomposition's own rank-deficient solve allocates.
        return m.transpose() / m.squaredNorm();
    default: return Matrix2x3::Zero();
    }
}

Matrix2x3 pseudoInverseDerivative3x2(const Matrix3x2 &m, const Matrix2x3 &p, const Matrix3x2 &dm) {
    Matrix2x3 dp = -p * dm * p;
    dp += p * p.transpose() * dm.transpose() * (Eigen::Matrix3d::Identity() - m * p);
    dp += (Eigen::Matrix2d::Identity() - p * m) * dm.transpose() * p.transpose() * p;
    return dp;
}

} // namespace odometry
