// The band-and-border normal equations of the spline problem: where blocks
// land, what is refused, and the damped solve against a dense factorisation.

#include "calibcore/optimization/knot_band_accumulator.h"

#include "support/exception_message.h"

#include <Eigen/Cholesky>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace knot_band_tests {

using calibcore::DampedKnotBandSystem;
using calibcore::KnotBandAccumulator;
using testing::HasSubstr;

// Zero is allowed in each field: no knots leaves a pure border system, no neighbours leaves
// uncoupled knots, and no border leaves a pure band.
struct Shape {
    int knots;
    int bandwidth_knots; // neighbours coupled on each side
    int border;
};

// A positive-definite system of the given shape, written as the spline
// terms write it: 2x2 knot blocks below the diagonal within the reach, full
// blocks on the diagonal, border rows against every knot.
KnotBandAccumulator randomSystem(const Shape &shape, unsigned seed) {
    // Parameters per knot. The bandwidth passed to reset() counts scalars, not knots: with 2
    // neighbours the farthest entry is the lower left corner of a block 4 rows down, at distance 2
    // * 3 - 1 = 5.
    constexpr int BLOCK = 2;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1, 1);
    const int band_size = BLOCK * shape.knots;
    const int n = band_size + shape.border;
    KnotBandAccumulator accum;
    accum.reset(n, band_size, BLOCK * (shape.bandwidth_knots + 1) - 1);
    // JᵀJ of random rows, each touching a window of knots and the border.
    const int window = shape.bandwidth_knots + 1;
    // At least one pass, so that a system without knots still gets its border terms.
    for (int start = 0; start < std::max(shape.knots, 1); ++start) {
        for (int sample = 0; sample < 3; ++sample) {
            Eigen::VectorXd row = Eigen::VectorXd::Zero(n);
            for (int k = start; k < std::min(shape.knots, start + window); ++k)
                for (int c = 0; c < BLOCK; ++c) row[BLOCK * k + c] = value(random);
            for (int c = band_size; c < n; ++c) row[c] = value(random);
            const Eigen::MatrixXd outer = row * row.transpose();
            for (int i = 0; i < n; i += BLOCK) {
                for (int j = 0; j <= i && j < band_size; j += BLOCK) {
                    // These products are zero, as a row spans no more than window knots, but the
                    // accumulator refuses blocks outside the band.
                    if (i < band_size && i - j > BLOCK * shape.bandwidth_knots) continue;
                    // An odd border leaves a single last row. With 8 knots and 5 border parameters
                    // n is 21: rows 16 and 18 take two-row blocks, row 20 a one-row block.
                    if (i < band_size || i + BLOCK <= n)
                        accum.addHessianBlock<BLOCK, BLOCK>(i, j, outer.block<BLOCK, BLOCK>(i, j));
                    else
                        accum.addHessianBlock<1, BLOCK>(i, j, outer.block<1, BLOCK>(i, j));
                }
            }
            for (int i = band_size; i < n; ++i)
                for (int j = band_size; j <= i; ++j) accum.addHessianBlock<1, 1>(i, j, outer.block<1, 1>(i, j));
            // Scaling the row by one random residual gives its share of Jᵀr, consistent with the
            // outer product above.
            const Eigen::VectorXd gradient = row * value(random);
            for (int i = 0; i < n; ++i) accum.addGradientBlock<1>(i, gradient.segment<1>(i));
        }
    }
    // A prior on every parameter keeps it positive definite undamped.
    for (int i = 0; i < n; ++i) accum.addHessianBlock<1, 1>(i, i, Eigen::Matrix<double, 1, 1>(0.5));
    return accum;
}

TEST(KnotBandAccumulator, DampedSolveEqualsADenseFactorisation) {
    // In turn: the general case, no border, a reach longer than the row of knots, border alone,
    // and knots without neighbours.
    for (const Shape &shape : {Shape{8, 2, 5}, Shape{8, 4, 0}, Shape{3, 4, 4}, Shape{0, 4, 3}, Shape{6, 0, 2}}) {
        const KnotBandAccumulator accum = randomSystem(shape, 7);
        const Eigen::MatrixXd H = accum.denseHessian();
        EXPECT_TRUE(H.isApprox(H.transpose())) << shape.knots;
        DampedKnotBandSystem system(accum);
        const Eigen::VectorXd damping = Eigen::VectorXd::LinSpaced(accum.size(), 0.1, 0.3);
        // The same system solves undamped first and damped second, so anything left over from the
        // first solve would show. The damping differs per parameter, which also exposes a wrong
        // order.
        for (const Eigen::VectorXd *diagonal : {static_cast<const Eigen::VectorXd *>(nullptr), &damping}) {
            Eigen::MatrixXd A = H;
            if (diagonal) A.diagonal() += *diagonal;
            const Eigen::VectorXd expected = A.ldlt().solve(accum.b);
            bool solved = false;
            const Eigen::VectorXd x = system.solve(diagonal, &solved);
            EXPECT_TRUE(solved);
            // Relative for solutions longer than 1, absolute for shorter ones.
            EXPECT_LT((x - expected).norm(), 1e-9 * std::max(1.0, expected.norm()))
                << shape.knots << " " << shape.bandwidth_knots << " " << shape.border << " damped " << bool(diagonal);
        }
        EXPECT_EQ(accum.hessianDiagonal(), H.diagonal());
    }
}

TEST(KnotBandAccumulator, TheUpperHalfOfADiagonalBlockIsDropped) {
    KnotBandAccumulator accum;
    accum.reset(4, 2, 1);
    Eigen::Matrix2d block;
    // Filled row by row, so 2 lies above the diagonal and 3 below. The 3 must appear on both
    // sides, in the band's block and in the border's.
    block << 1, 2, 3, 4;
    accum.addHessianBlock<2, 2>(0, 0, block);
    accum.addHessianBlock<2, 2>(2, 2, block);
    Eigen::Matrix4d expected = Eigen::Matrix4d::Zero();
    expected.topLeftCorner<2, 2>() << 1, 3, 3, 4;
    expected.bottomRightCorner<2, 2>() << 1, 3, 3, 4;
    EXPECT_EQ(accum.denseHessian(), expected);
}

TEST(KnotBandAccumulator, BlocksOutsideTheBandOrTheBorderAreRefused) {
    struct Case {
        int i, j;
        const char *what;
    };
    // 6 knot parameters with bandwidth 2, then 3 border parameters.
    for (const Case &c :
         {Case{3, 0, "beyond the bandwidth"}, Case{0, 2, "above the diagonal"}, Case{6, 5, "across the band's edge"},
          Case{4, 6, "band row, border column"}, Case{8, 6, "past the last row"}, Case{-1, 0, "negative row"}}) {
        // A fresh accumulator per case, so the zero check shows that a refused block was not
        // written even in part. Block (3, 0), for example, has one entry within the bandwidth, at
        // distance 2, and three beyond it.
        KnotBandAccumulator accum;
        accum.reset(9, 6, 2);
        const std::string message = errorOf([&] { accum.addHessianBlock<2, 2>(c.i, c.j, Eigen::Matrix2d::Ones()); });
        EXPECT_THAT(message, HasSubstr("block inside the lower band or the border")) << c.what;
        EXPECT_TRUE(accum.denseHessian().isZero()) << c.what;
    }
    KnotBandAccumulator accum;
    accum.reset(9, 6, 2);
    // Two rows starting at 8 would need row 9, while b ends at 8; the last valid start is 9 - 2 =
    // 7.
    EXPECT_THAT(errorOf([&] { accum.addGradientBlock<2>(8, Eigen::Vector2d::Ones()); }),
                HasSubstr("i >= 0 && i <= b.size() - rows"));
}

// Index 1 lies in the band of 3 and index 4 in the border, so a zero pivot is met in either part.
TEST(KnotBandAccumulator, AZeroPivotFailsTheSolve) {
    // A parameter nothing observes: without damping there is no solution.
    for (const int unobserved : {1, 4}) {
        KnotBandAccumulator accum;
        accum.reset(5, 3, 2);
        for (int k = 0; k < 5; ++k)
            if (k != unobserved) accum.addHessianBlock<1, 1>(k, k, Eigen::Matrix<double, 1, 1>(2.0));
        accum.b.setOnes();
        DampedKnotBandSystem system(accum);
        // Starts as true so that the solve itself has to report the failure.
        bool solved = true;
        EXPECT_TRUE(system.solve(nullptr, &solved).array().isNaN().all()) << unobserved;
        EXPECT_FALSE(solved) << unobserved;
        // The failed trial leaves nothing behind for the next one.
        const Eigen::VectorXd damping = Eigen::VectorXd::Constant(5, 1e-18);
        // The unobserved pivot is now 1e-18 with right-hand side 1, so its solution is about 1e18:
        // huge but finite, and reported as solved.
        EXPECT_TRUE(system.solve(&damping, &solved).allFinite()) << unobserved;
        EXPECT_TRUE(solved) << unobserved;
    }
}

} // namespace knot_band_tests
