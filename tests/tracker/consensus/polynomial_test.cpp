/*
 * Checks the polynomial root finder against polynomials with known roots, with coefficients given
 * from the highest power down. The tests cover the general entry point, its warnings on standard
 * error, the balancing of the companion matrix and the closed quadratic formulas. Small helpers
 * turn coefficient lists into Eigen vectors and results back into standard vectors. Outputs are
 * often filled with marker values beforehand, so that a test can tell an untouched output from a
 * written one.
 */
#include "tracker/consensus/polynomial.h"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The parameter is a copy because the map needs writable memory; the returned vector copies the
// values before that memory goes away. {2, -4} stands for 2x - 4.
Eigen::VectorXd poly(std::vector<double> coefficients) {
    return Eigen::Map<Eigen::VectorXd>(coefficients.data(), static_cast<Eigen::Index>(coefficients.size()));
}

// The braces hold two pointers, which cannot convert to double, so they select the iterator-range
// constructor and not a two-element list.
std::vector<double> values(const Eigen::VectorXd &v) { return {v.data(), v.data() + v.size()}; }

struct RootCase {
    std::vector<double> polynomial;
    std::vector<double> real, imaginary; // in the closed forms' order
    bool sortRoots; // eigenvalue order is the solver's
};

TEST(FindPolynomialRoots, SolvesEveryDegree) {
    // {0, 0, 1, -3, 2} is x² - 3x + 2 after its leading zeros are dropped. {4, -24, 44, -24} is
    // four times the row before it, so the roots must not depend on the leading coefficient.
    const RootCase cases[] = {
        {{2, -4}, {2}, {0}, false},
        {{0, 0, 1, -3, 2}, {1, 2}, {0, 0}, false}, // trimmed to a quadratic; b < 0 order
        {{1, 3, 2}, {-2, -1}, {0, 0}, false}, // b >= 0 order
        {{1, 0, 1}, {0, 0}, {1, -1}, false},
        {{1, -6, 11, -6}, {1, 2, 3}, {0, 0, 0}, true},
        {{4, -24, 44, -24}, {1, 2, 3}, {0, 0, 0}, true},
        {{1, -10, 35, -50, 24}, {1, 2, 3, 4}, {0, 0, 0, 0}, true},
        {{1, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true}, // zero tail: nothing to balance by
        {{1e-3, 0, 0, -1e-3}, {1}, {0}, false}, // checked on the real root below
    };
    for (const RootCase &c : cases) {
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(consensus::FindPolynomialRoots(poly(c.polynomial), &real, &imaginary));
        std::vector<double> re = values(real), im = values(imaginary);
        // This row lists just its real root while three roots come back, so it is checked here and
        // skips the size comparison below.
        if (c.polynomial == std::vector<double>{1e-3, 0, 0, -1e-3}) {
            // x³ = 1: one real root 1 and a complex pair.
            ASSERT_EQ(re.size(), 3u);
            int realRoots = 0;
            for (int i = 0; i < 3; ++i) {
                // The complex pair has imaginary parts of about ±0.866, far from this limit, so
                // the real root is recognised wherever it stands in the output.
                if (std::abs(im[i]) < 1e-12) {
                    EXPECT_NEAR(re[i], 1, 1e-12);
                    ++realRoots;
                } else {
                    EXPECT_NEAR(re[i], -0.5, 1e-12);
                }
            }
            EXPECT_EQ(realRoots, 1);
            continue;
        }
        // Sorting the real parts alone breaks their pairing with the imaginary parts, which does
        // no harm because every sorted case has purely real roots.
        if (c.sortRoots) std::sort(re.begin(), re.end());
        ASSERT_EQ(re.size(), c.real.size());
        ASSERT_EQ(im.size(), c.imaginary.size());
        for (std::size_t i = 0; i < re.size(); ++i) {
            EXPECT_NEAR(re[i], c.real[i], 1e-9) << "root " << i << " of degree " << c.polynomial.size() - 1;
            EXPECT_NEAR(im[i], c.imaginary[i], 1e-9);
        }
    }
}

// Runs the finder with both outputs and returns what it printed on standard
// error; standard output stays the caller's.
std::string output(const Eigen::VectorXd &polynomial, bool withReal, bool *result, Eigen::VectorXd *imaginary) {
    Eigen::VectorXd real = Eigen::VectorXd::Constant(1, 42);
    // Both captures must be ended again below: googletest allows one active capture per stream,
    // and this helper runs several times in a test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    *result = consensus::FindPolynomialRoots(polynomial, withReal ? &real : nullptr, imaginary);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return errors;
}

TEST(FindPolynomialRoots, ReportsItsThreeSpecialCasesAsWarnings) {
    bool result = true;
    // The same vector goes through the calls in turn: the first two must leave its single 7 alone,
    // and the third must resize it to three.
    Eigen::VectorXd imaginary = Eigen::VectorXd::Constant(1, 7);
    EXPECT_EQ(output(Eigen::VectorXd(), true, &result, &imaginary),
              "Orvanta WARN: Invalid polynomial of size 0 passed to FindPolynomialRoots\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(imaginary.size(), 1);

    EXPECT_EQ(
        output(poly({0, 0, 0}), true, &result, &imaginary),
        "Orvanta WARN: Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n");
    // A constant polynomial counts as success with no roots, unlike the empty one above.
    EXPECT_TRUE(result);
    EXPECT_EQ(imaginary(0), 7); // untouched: no roots

    EXPECT_EQ(output(poly({1, -6, 11, -6}), false, &result, &imaginary),
              "Orvanta WARN: NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will "
              "not be returned.\n");
    EXPECT_TRUE(result);
    EXPECT_EQ(imaginary.size(), 3); // the imaginary parts still come
    // The closed forms accept a missing output silently.
    EXPECT_EQ(output(poly({1, -3, 2}), false, &result, nullptr), "");
}

TEST(FindPolynomialRoots, BalancingKeepsTheEigenvalues) {
    // Coefficients over many orders of magnitude, where balancing matters.
    const Eigen::VectorXd monic = poly({1, -1e4, 1e-3, 5e6, -2e-5, 7});
    Eigen::MatrixXd companion;
    consensus::FillCompanionMatrix(monic, &companion);
    // The last column holds the negated coefficients with the constant term on top, so -1e4
    // appears as 1e4 at the bottom and 7 as -7 in row 0. The subdiagonal is ones.
    EXPECT_EQ(companion(4, 4), 1e4);
    EXPECT_EQ(companion(0, 4), -7);
    EXPECT_EQ(companion(1, 0), 1);
    Eigen::MatrixXd balanced = companion;
    consensus::EqualizeCompanionMatrixNorms(&balanced);
    // Balancing by a diagonal similarity multiplies entry (i, j) by d_j / d_i, which is 1 on the
    // diagonal, and keeps the eigenvalues.
    EXPECT_EQ(balanced.diagonal(), companion.diagonal());
    const Eigen::VectorXcd before = companion.eigenvalues(), after = balanced.eigenvalues();
    for (Eigen::Index i = 0; i < after.size(); ++i) {
        // The two decompositions may list the eigenvalues in different orders, so each is matched
        // with its nearest counterpart.
        const double nearest = (before.array() - after(i)).abs().minCoeff();
        EXPECT_LT(nearest, 1e-9 * std::max(1.0, std::abs(after(i))));
    }
}

TEST(QuadraticFormula, HandlesTheLinearAndComplexCases) {
    std::complex<double> roots[2] = {{9, 9}, {9, 9}};
    // With a = 0 the equation is 2x - 4 = 0, so one root is reported and the second slot keeps its
    // marker.
    EXPECT_EQ(consensus::QuadraticFormulaRoots(0, 2, -4, roots), 1);
    EXPECT_EQ(roots[0], std::complex<double>(2, 0));
    EXPECT_EQ(roots[1], std::complex<double>(9, 9)); // not written
    EXPECT_EQ(consensus::QuadraticFormulaRoots(1, 0, 1, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(0, 1));
    EXPECT_EQ(roots[1], std::complex<double>(0, -1));
    double real[2] = {9, 9};
    EXPECT_EQ(consensus::QuadraticFormulaRealParts(1, 0, 1, real), 2);
    EXPECT_EQ(real[0], 0);
    EXPECT_EQ(real[1], 0);
    // Large b: the stable form keeps the small root accurate.
    EXPECT_EQ(consensus::QuadraticFormulaRealParts(1, 1e8, 1, real), 2);
    EXPECT_DOUBLE_EQ(real[0], -1e8);
    // The textbook formula would subtract two numbers near 1e8 and yield about -7.45e-9. Dividing
    // c by the large root gives 1 / -1e8 = -1e-8.
    EXPECT_DOUBLE_EQ(real[1], -1e-8);
}

} // namespace
