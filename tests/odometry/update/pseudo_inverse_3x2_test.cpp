// Pseudo-inverse of a 3 x 2 matrix and its derivative.

#include "odometry/update/pseudo_inverse_3x2.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

using odometry::Matrix2x3;
using odometry::Matrix3x2;
using odometry::pseudoInverse3x2;
using odometry::pseudoInverseDerivative3x2;

// The four Moore-Penrose conditions.
void expectPenroseConditions(const Matrix3x2 &m, const Matrix2x3 &p) {
    // The product of the norms grows with m's condition number, so an ill-conditioned m gets a
    // proportionally looser bound.
    const double scale = std::max(1.0, m.norm() * p.norm());
    // A zero m would make this bound 0 and fail the strict comparison, so callers must pass a
    // nonzero matrix.
    EXPECT_LT((m * p * m - m).norm(), 1e-12 * scale * m.norm());
    EXPECT_LT((p * m * p - p).norm(), 1e-12 * scale * p.norm());
    EXPECT_LT((m * p - (m * p).transpose()).norm(), 1e-12 * scale);
    EXPECT_LT((p * m - (p * m).transpose()).norm(), 1e-12 * scale);
}

TEST(PseudoInverse3x2, OrthonormalColumnsGiveTheTranspose) {
    const Eigen::Matrix3d q = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    // Two columns of a rotation give mᵀm = I, which reduces (mᵀm)⁻¹mᵀ to mᵀ.
    const Matrix3x2 m = q.leftCols<2>();
    EXPECT_LT((pseudoInverse3x2(m) - m.transpose()).norm(), 1e-15);
}

TEST(PseudoInverse3x2, FullRankMatchesNormalEquations) {
    Matrix3x2 m;
    m << 1, 0.2, -0.5, 2, 3, 0.1;
    const Matrix2x3 p = pseudoInverse3x2(m);
    // This form needs independent columns; here mᵀm = [10.25, -0.5; -0.5, 4.05], with determinant
    // 41.2625.
    EXPECT_LT((p - (m.transpose() * m).inverse() * m.transpose()).norm(), 1e-14);
    expectPenroseConditions(m, p);
}

TEST(PseudoInverse3x2, RankOneIsTheMinimumNormInverse) {
    const Eigen::Vector3d a(1, -2, 0.5);
    const Eigen::Vector2d w(0.3, -4);
    const Matrix3x2 m = a * w.transpose();
    const Matrix2x3 p = pseudoInverse3x2(m);
    // With rank one mᵀm is singular, so the closed form w aᵀ / (|a|²|w|²) is the reference, here
    // dividing by 5.25 * 16.09.
    EXPECT_LT((p - w * a.transpose() / (a.squaredNorm() * w.squaredNorm())).norm(), 1e-14);
    expectPenroseConditions(m, p);
}

TEST(PseudoInverse3x2, ZeroMatrixHasZeroInverseAndDerivative) {
    const Matrix3x2 zero = Matrix3x2::Zero();
    const Matrix2x3 p = pseudoInverse3x2(zero);
    EXPECT_EQ(p, Matrix2x3::Zero());
    Matrix3x2 dm;
    dm << 1, 2, 3, 4, 5, 6;
    // The pseudo-inverse has no limit at zero, since that of h * dm grows as 1/h; a zero
    // derivative is the convention pinned here.
    EXPECT_EQ(pseudoInverseDerivative3x2(zero, p, dm), Matrix2x3::Zero());
}

TEST(PseudoInverse3x2, DerivativeMatchesFiniteDifferences) {
    // Eigen's Random() draws from std::rand, so the seed makes the trials repeatable.
    std::srand(3);
    for (int trial = 0; trial < 5; ++trial) {
        const Matrix3x2 m = Matrix3x2::Random();
        const Matrix3x2 dm = Matrix3x2::Random();
        const Matrix2x3 p = pseudoInverse3x2(m);
        const double h = 1e-6;
        // Central differences leave an error of order h², about 1e-12, plus rounding near 1e-10,
        // both well under the 1e-7 tolerance.
        const Matrix2x3 numeric = (pseudoInverse3x2(m + h * dm) - pseudoInverse3x2(m - h * dm)) / (2 * h);
        EXPECT_LT((pseudoInverseDerivative3x2(m, p, dm) - numeric).norm(), 1e-7 * std::max(1.0, numeric.norm()))
            << "trial " << trial;
    }
}

} // namespace
