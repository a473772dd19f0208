/*
 * Tests how Hessian blocks and gradient pieces are gathered, assembled into a sparse matrix and
 * solved. The order of use is reset with the number of parameters, add blocks and gradients, call
 * buildSparseHessian, then solve with optional damping on the diagonal. The solver reads the
 * assembled H and the gradient b, so blocks added after an assembly count only once it is
 * repeated. Results are compared with a dense solve or with a freshly built system, and misuse
 * must raise an assertion error.
 */
#include "calibcore/optimization/accumulator.h"

#include "support/exception_message.h"

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <tuple>

#include <cmath>

namespace accumulator_tests {

using calibcore::BlockKey;
using calibcore::SparseHashAccumulator;
using Accumulator = SparseHashAccumulator<double>;
using Triplet = Accumulator::Triplet;

// The value that assembly adds to every diagonal entry. It is far too small to change an ordinary
// coefficient, since 1.0 + FILL is still 1.0, but it gives an untouched parameter a pivot other
// than zero.
constexpr double FILL = 2.2250738585072014e-308;

TEST(BlockKeyHash, MatchesTheFixedValues) {
    struct Case {
        BlockKey key;
        std::uint64_t hash;
    };
    for (const Case &c : {Case{{0, 0, 6, 6}, 0x71f7b9a43bb86797ULL}, Case{{6, 0, 6, 6}, 0x36269e1e316569f6ULL},
                          Case{{0, 0, 1, 1}, 0xb10b567e3a937e60ULL}}) {
        // Exact hashes are compared, not merely that the keys hash differently, so a changed hash
        // function fails here even if it spreads keys just as well.
        EXPECT_EQ(calibcore::hashBlockKey(c.key), c.hash) << c.key.start_row << "," << c.key.start_col;
    }
}

TEST(SparseHashAccumulator, BlockCoefficientsBecomeTripletsRowByRowThenTheDiagonalFill) {
    Accumulator acc;
    acc.reset(5);
    Eigen::Matrix2d block;
    block << 1.5, 2.5, 3.5, 4.5;
    // The block starts at row 3, column 1, so its lower left coefficient 3.5 belongs at (4, 1).
    acc.addHessianBlock<2, 2>(3, 1, block);
    const std::vector<Triplet> triplets = acc.hessianTriplets();
    ASSERT_EQ(triplets.size(), 4u + 5u);
    const std::vector<std::tuple<int, int, double>> expected{{3, 1, 1.5}, {3, 2, 2.5}, {4, 1, 3.5}, {4, 2, 4.5}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(std::make_tuple(triplets[k].row(), triplets[k].col(), triplets[k].value()), expected[k]) << k;
    }
    for (int k = 0; k < 5; ++k) {
        // The fill follows the four block entries, one triplet for each of the five parameters in
        // order.
        EXPECT_EQ(std::make_tuple(triplets[4 + k].row(), triplets[4 + k].col(), triplets[4 + k].value()),
                  std::make_tuple(k, k, FILL));
    }
}

TEST(SparseHashAccumulator, EqualKeysMergeAndOtherShapesStaySeparateUntilAssembly) {
    Accumulator acc;
    acc.reset(6);
    Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Random();
    Eigen::Matrix<double, 6, 6> b = Eigen::Matrix<double, 6, 6>::Random();
    Eigen::Matrix3d c = Eigen::Matrix3d::Random();
    acc.addHessianBlock<6, 6>(0, 0, a);
    acc.addHessianBlock<6, 6>(0, 0, b);
    // The second block has the same position and shape, so it is added to the stored one.
    EXPECT_EQ(acc.blocks.size(), 1u);
    acc.addHessianBlock<3, 3>(0, 0, c);
    // The position is the same but the shape is not, and the shape is part of the key. The two
    // overlap only in the assembled matrix, where entry (0, 0) becomes a + b + c plus the fill.
    EXPECT_EQ(acc.blocks.size(), 2u);
    acc.buildSparseHessian();
    Eigen::MatrixXd expected = a + b;
    expected.topLeftCorner<3, 3>() += c;
    expected.diagonal().array() += FILL;
    EXPECT_TRUE(Eigen::MatrixXd(acc.H).isApprox(expected, 1e-15));
    EXPECT_TRUE(acc.H.isCompressed());
}

TEST(SparseHashAccumulator, WithoutBlocksHoldsOnlyTheDiagonalFill) {
    Accumulator acc;
    acc.reset(3);
    acc.buildSparseHessian();
    // The fill entries count as stored even though they are tiny, so the diagonal is present for
    // parameters without blocks.
    EXPECT_EQ(acc.H.nonZeros(), 3);
    EXPECT_EQ(acc.hessianDiagonal(), Eigen::Vector3d::Constant(FILL));
}

// A small positive definite system over parameters 0..3 and 5 of six;
// parameter 4 is touched by nothing.
Accumulator systemWithAnUntouchedParameter() {
    Accumulator acc;
    acc.reset(6);
    Eigen::Matrix4d m;
    m << 1.0, 0.2, -0.4, 0.3, 0.5, -1.1, 0.7, 0.1, -0.6, 0.8, 0.9, -0.2, 0.25, 0.35, -0.45, 1.2;
    // A product m * m^T plus the identity has no eigenvalue below 1, which keeps this block
    // positive definite whatever m holds.
    acc.addHessianBlock<4, 4>(0, 0, Eigen::Matrix4d(m * m.transpose() + Eigen::Matrix4d::Identity()));
    acc.addHessianBlock<1, 1>(5, 5, Eigen::Matrix<double, 1, 1>(2.0));
    // Row 5, columns 1 and 2 lie below the diagonal, so the solver sees this coupling. It takes at
    // most 0.3^2 + 0.2^2 = 0.13 from the 2.0 at (5, 5), so the whole system stays positive
    // definite.
    acc.addHessianBlock<1, 2>(5, 1, Eigen::RowVector2d(0.3, -0.2));
    acc.addGradientBlock<4>(0, Eigen::Vector4d(1, -2, 3, 0.5));
    acc.addGradientBlock<1>(5, Eigen::Matrix<double, 1, 1>(-1.0));
    acc.buildSparseHessian();
    return acc;
}

// The dense solution of the lower triangle mirrored.
Eigen::VectorXd denseSolution(const Accumulator &acc, const Eigen::VectorXd &diagonal) {
    Eigen::MatrixXd lower = Eigen::MatrixXd(acc.H).triangularView<Eigen::Lower>();
    Eigen::MatrixXd full = lower + lower.transpose();
    // Adding the transpose counted the diagonal twice, so it is set anew here, together with the
    // damping.
    full.diagonal() = lower.diagonal() + diagonal;
    return full.ldlt().solve(acc.b);
}

TEST(SolveLinearSystem, AnUntouchedParameterSolvesToZeroAndTheRestMatchesADenseSolve) {
    const Accumulator acc = systemWithAnUntouchedParameter();
    bool solved = false;
    const Eigen::VectorXd x = calibcore::solveLinearSystem(acc, nullptr, &solved);
    EXPECT_TRUE(solved);
    // Row 4 holds nothing but the fill and its gradient is zero, so the result is 0 / FILL,
    // exactly zero.
    EXPECT_EQ(x[4], 0.0);
    EXPECT_TRUE(x.isApprox(denseSolution(acc, Eigen::VectorXd::Zero(6)), 1e-12));
}

TEST(SolveLinearSystem, OnlyTheLowerTriangleIsRead) {
    Accumulator acc = systemWithAnUntouchedParameter();
    const Eigen::VectorXd before = calibcore::solveLinearSystem(acc);
    // The same blocks plus one above the diagonal and an asymmetric upper
    // part on a diagonal block.
    Accumulator changed = systemWithAnUntouchedParameter();
    for (auto &entry : changed.blocks) {
        // Only the 4x4 block matches. Its top right corner covers rows 0 and 1 in columns 2 and 3,
        // all above the diagonal.
        if (entry.first.rows == 4) entry.second.topRightCorner<2, 2>() += Eigen::Matrix2d::Constant(7.0);
    }
    // Rows 0 and 1 in columns 3 to 5 are above the diagonal too.
    changed.addHessianBlock<2, 3>(0, 3, Eigen::Matrix<double, 2, 3>::Constant(5.0));
    // The edits above change the stored blocks only; H takes them in when it is assembled again.
    changed.buildSparseHessian();
    EXPECT_TRUE(calibcore::solveLinearSystem(changed).isApprox(before, 1e-14));
}

TEST(SolveLinearSystem, RepeatedSolvesWithOtherDampingEqualSeparateAssemblies) {
    const Accumulator acc = systemWithAnUntouchedParameter();
    const Eigen::VectorXd d1 = Eigen::VectorXd::Constant(6, 0.5);
    const Eigen::VectorXd d2 = (Eigen::VectorXd(6) << 1, 2, 3, 4, 5, 6).finished();
    const Eigen::VectorXd x1 = calibcore::solveLinearSystem(acc, &d1);
    const Eigen::VectorXd x2 = calibcore::solveLinearSystem(acc, &d2);
    const Accumulator fresh1 = systemWithAnUntouchedParameter();
    const Accumulator fresh2 = systemWithAnUntouchedParameter();
    EXPECT_EQ(x1, calibcore::solveLinearSystem(fresh1, &d1));
    // Equality is exact because a solve must leave nothing behind in the accumulator. If the 0.5
    // of the first solve stayed in H, the second would see 1.5 instead of 1 added to the first
    // entry.
    EXPECT_EQ(x2, calibcore::solveLinearSystem(fresh2, &d2));
    EXPECT_TRUE(x2.isApprox(denseSolution(acc, d2), 1e-12));
    // Guards the test itself: if damping were ignored, the comparisons with fresh systems would
    // still pass.
    EXPECT_FALSE(x1.isApprox(x2, 1e-3));
}

TEST(SparseHashAccumulator, ResetClearsBlocksAndGradientButKeepsTheLastAssembly) {
    Accumulator acc = systemWithAnUntouchedParameter();
    const Eigen::VectorXd diagonal = acc.hessianDiagonal();
    acc.reset(6);
    EXPECT_TRUE(acc.blocks.empty());
    EXPECT_EQ(acc.b, Eigen::VectorXd::Zero(6));
    // H is replaced only by the next assembly, so the old diagonal can still be read after a
    // reset.
    EXPECT_EQ(acc.hessianDiagonal(), diagonal);
}

TEST(SolveLinearSystem, AZeroPivotIsReportedAndGivesNoUsableStep) {
    Accumulator acc;
    acc.reset(2);
    // Elimination leaves 1 - 1 * 1 = 0 as the second pivot. The fill cannot help, as it vanishes
    // when added to 1.
    acc.addHessianBlock<2, 2>(0, 0, Eigen::Matrix2d::Ones());
    acc.addGradientBlock<2>(0, Eigen::Vector2d(1, 2));
    acc.buildSparseHessian();
    // Starts as true so that the check proves the solver wrote false.
    bool solved = true;
    const Eigen::VectorXd x = calibcore::solveLinearSystem(acc, nullptr, &solved);
    EXPECT_FALSE(solved);
    ASSERT_EQ(x.size(), 2);
    // The step keeps its full length but holds NaN, so a caller has to look at the flag before
    // using it.
    EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[1]));
}

TEST(DampedLinearSystem, EachDampingSolvesAsAFreshSolveEvenAfterAFailedOne) {
    // Ones(2, 2) is singular without damping and regular with it: the
    // pattern analysed once serves a failed factorisation and the next one.
    Accumulator acc;
    acc.reset(2);
    acc.addHessianBlock<2, 2>(0, 0, Eigen::Matrix2d::Ones());
    acc.addGradientBlock<2>(0, Eigen::Vector2d(1, 2));
    acc.buildSparseHessian();
    calibcore::DampedLinearSystem system(acc);
    bool solved = true;
    EXPECT_TRUE(system.solve(nullptr, &solved).hasNaN());
    EXPECT_FALSE(solved);
    // With 0.5 the matrix is [1.5 1; 1 1.5], its determinant 1.25 and the solution (-0.4, 1.6).
    // The value 1e-6 comes close to the singular case but can still be solved.
    for (const double damping : {0.5, 2.0, 1e-6}) {
        const Eigen::VectorXd diagonal = Eigen::VectorXd::Constant(2, damping);
        bool freshSolved = false;
        const Eigen::VectorXd fresh = calibcore::solveLinearSystem(acc, &diagonal, &freshSolved);
        EXPECT_EQ(system.solve(&diagonal, &solved), fresh) << damping;
        EXPECT_TRUE(solved && freshSolved) << damping;
    }
}

TEST(SparseHashAccumulator, RangeErrorsAreInternalErrorsInEveryBuild) {
    const std::string assertion = "***** Assertion (";
    struct Case {
        const char *name;
        std::function<void()> action;
    };
    const std::vector<Case> cases{
        {"gradient before the start",
         [] {
             Accumulator acc;
             acc.reset(4);
             // The gradient cases have no assembly step, so the range must be checked while
             // adding.
             acc.addGradientBlock<2>(-1, Eigen::Vector2d::Ones());
         }},
        {"gradient past the end",
         [] {
             Accumulator acc;
             acc.reset(4);
             // Two entries from index 3 would need index 4, but the last valid one is 3.
             acc.addGradientBlock<2>(3, Eigen::Vector2d::Ones());
         }},
        {"block past the end",
         [] {
             Accumulator acc;
             acc.reset(4);
             acc.addHessianBlock<2, 2>(3, 0, Eigen::Matrix2d::Ones());
             // The block cases go on to assemble, so the error may come from either call.
             acc.buildSparseHessian();
         }},
        {"block at a negative column",
         [] {
             Accumulator acc;
             acc.reset(4);
             acc.addHessianBlock<2, 2>(0, -1, Eigen::Matrix2d::Ones());
             acc.buildSparseHessian();
         }},
        {"diagonal of another length",
         [] {
             Accumulator acc;
             acc.reset(4);
             acc.buildSparseHessian();
             const Eigen::VectorXd diagonal = Eigen::VectorXd::Ones(3);
             calibcore::solveLinearSystem(acc, &diagonal);
         }},
        {"gradient resized after the assembly",
         [] {
             Accumulator acc;
             acc.reset(4);
             acc.buildSparseHessian();
             // H is still 4x4 from the assembly while the gradient now has five entries; the
             // solver has to notice the mismatch.
             acc.reset(5);
             calibcore::solveLinearSystem(acc);
         }},
    };
    for (const Case &c : cases) {
        // A search with rfind at position 0 tests only whether the message starts with the prefix.
        // An action that throws nothing must fail here as well.
        EXPECT_EQ(messageOf<std::runtime_error>(c.action).rfind(assertion, 0), 0u) << c.name;
    }
}

} // namespace accumulator_tests
