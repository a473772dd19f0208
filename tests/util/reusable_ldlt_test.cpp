/*
 * Checks that one factorisation object, reused while matrix sizes grow and shrink, gives the same
 * bits as a fresh Eigen::LDLT built for each matrix. For each case the test factors the same input
 * both ways, then compares the packed factor, the diagonal, the permutation and three solves, one
 * of them in place. The object and its two solution buffers live through the whole list, so a
 * value left over from an earlier size would show up as a mismatch. A second test covers the
 * buffer alone: its storage, its shape and its alignment.
 */
#include "util/math/reusable_ldlt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Bit-for-bit equality: the filter's outputs must not move when it switches
// from Eigen::LDLT to the reusable one.
template <typename A, typename B>
bool sameBits(const A &a, const B &b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            // Copied into locals because memcmp needs addresses and an expression may return its
            // coefficients by value. Comparing bytes tells 0.0 from -0.0, which == would not, and
            // lets NaNs with the same bits match, which == would refuse.
            const double x = a(i, j), y = b(i, j);
            if (std::memcmp(&x, &y, sizeof(double)) != 0) return false;
        }
    return true;
}

struct Case {
    std::string name;
    int size;
    std::function<Eigen::MatrixXd(int)> make;
};

Eigen::MatrixXd positiveDefinite(int n) {
    const Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
    // The product alone is only semi-definite; the 1e-3 on the diagonal keeps the eigenvalues
    // clear of zero.
    return a * a.transpose() + 1e-3 * Eigen::MatrixXd::Identity(n, n);
}

TEST(ReusableLdlt, FactorsAndSolvesAsEigenLdltWhileSizesChange) {
    // One factorisation object through growing and shrinking sizes, as the
    // filter's measurements of different lengths use it.
    const std::vector<Case> cases = {
        {"positive definite", 24, positiveDefinite},
        {"smaller", 6, positiveDefinite},
        {"larger than any before", 61, positiveDefinite},
        {"semi-definite with a zero row", 12,
         [](int n) {
             Eigen::MatrixXd m = positiveDefinite(n);
             // Clearing row and column together keeps the matrix symmetric and makes it singular.
             m.row(3).setZero();
             m.col(3).setZero();
             return m;
         }},
        {"indefinite", 9,
         [](int n) {
             Eigen::MatrixXd m = positiveDefinite(n);
             // With the unit vector e4 the quadratic form is -50, while other directions stay
             // positive.
             m.diagonal()(4) = -50.0;
             return m;
         }},
        {"all zero", 5, [](int n) { return Eigen::MatrixXd::Zero(n, n); }},
        {"pivot below the smallest normal number", 4,
         [](int n) {
             Eigen::MatrixXd m = Eigen::MatrixXd::Identity(n, n);
             // 1e-310 is subnormal: not zero, yet its reciprocal overflows to infinity, so it
             // separates a test against zero from a test against the smallest normal number.
             m(2, 2) = 1e-310;
             return m;
         }},
        {"one by one", 1, positiveDefinite},
        {"empty", 0, positiveDefinite},
        {"mid-sized again", 30, positiveDefinite},
    };
    // Eigen's Random draws from std::rand, so this seed fixes the inputs.
    std::srand(17);
    util::ReusableLdlt reusable;
    util::ScratchMatrix solvedMatrix, solvedVector;
    for (const Case &c : cases) {
        const Eigen::MatrixXd a = c.make(c.size);
        const Eigen::MatrixXd rhs = Eigen::MatrixXd::Random(c.size, 7);
        const Eigen::VectorXd v = Eigen::VectorXd::Random(c.size);
        const Eigen::LDLT<Eigen::MatrixXd> reference(a);
        reusable.compute(a);

        EXPECT_TRUE(sameBits(reusable.matrixLDLT(), reference.matrixLDLT())) << c.name;
        EXPECT_TRUE(sameBits(reusable.vectorD(), reference.vectorD())) << c.name;
        const Eigen::MatrixXd permuted = reference.transpositionsP() * rhs;
        EXPECT_TRUE(sameBits(Eigen::MatrixXd(reusable.transpositionsP() * rhs), permuted)) << c.name;

        util::ScratchMatrix::View x = solvedMatrix.resize(c.size, rhs.cols());
        reusable.solve(rhs, x);
        EXPECT_TRUE(sameBits(x, Eigen::MatrixXd(reference.solve(rhs)))) << c.name;
        util::ScratchMatrix::VectorView y = solvedVector.vector(c.size);
        reusable.solve(v, y);
        EXPECT_TRUE(sameBits(y, Eigen::VectorXd(reference.solve(v)))) << c.name;
        // In place, as the filter solves a residual it no longer needs.
        y = v;
        // The previous solve overwrote y, hence the refill from v; here y is both right-hand side
        // and destination.
        reusable.solve(y, y);
        EXPECT_TRUE(sameBits(y, Eigen::VectorXd(reference.solve(v)))) << c.name << ", in place";
    }
}

TEST(ScratchMatrix, KeepsItsStorageWhenShrinkingAndShowsTheAskedShape) {
    util::ScratchMatrix m;
    const double *grown = m.resize(40, 30).data();
    util::ScratchMatrix::View small = m.setZero(3, 5);
    EXPECT_EQ(small.data(), grown);
    EXPECT_EQ(small.rows(), 3);
    EXPECT_EQ(small.cols(), 5);
    EXPECT_TRUE(small.isZero(0));
    // 40 x 30 is 1200 values, so this vector fills the first allocation exactly and must not move
    // it.
    EXPECT_EQ(m.vector(1200).data(), grown);
    EXPECT_EQ(m.rows(), 1200);
    EXPECT_EQ(m.cols(), 1);
    // Eigen's kernels assume its own alignment for these views.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown) % EIGEN_MAX_ALIGN_BYTES, 0u);
}

} // namespace
