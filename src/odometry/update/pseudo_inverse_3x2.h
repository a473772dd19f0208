#ifndef ORVANTA_ODOMETRY_UPDATE_PSEUDO_INVERSE_3X2_H
#define ORVANTA_ODOMETRY_UPDATE_PSEUDO_INVERSE_3X2_H

// Moore-Penrose pseudo-inverse of a 3 x 2 matrix and its directional
// derivative, for small least-squares systems whose columns may be parallel.

#include <Eigen/Core>

namespace odometry {

using Matrix3x2 = Eigen::Matrix<double, 3, 2>;
using Matrix2x3 = Eigen::Matrix<double, 2, 3>;

// M⁺: (MᵀM)⁻¹Mᵀ for full column rank, the minimum-norm pseudo-inverse for
// rank 1, zero for rank 0. The rank follows a complete orthogonal
// decomposition with a threshold of three machine epsilons relative to the
// largest pivot.
Matrix2x3 pseudoInverse3x2(const Matrix3x2 &m);

// Derivative of M⁺ along dM, given P = pseudoInverse3x2(M):
// dP = -P dM P + P Pᵀ dMᵀ (I - M P) + (I - P M) dMᵀ Pᵀ P.
Matrix2x3 pseudoInverseDerivative3x2(const Matrix3x2 &m, const Matrix2x3 &p, const Matrix3x2 &dm);

} // namespace odometry

#endif
