/*
 * Pins the numbers of the Huber and trivial losses and of the Jacobian correction that goes with
 * them. The huberCost tests cross the threshold s = c² from just below, at it and beyond it. The
 * last test fills a RobustCost by hand, so the rank-one term is exercised apart from the losses.
 */
#include "solver/terms/robust_cost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using solver::huberCost;
using solver::trivialCost;

TEST(RobustCost, QuadraticBelowTheThreshold) {
    const double c = 1.5;
    // The largest double below c² = 2.25, so a strict comparison still picks the quadratic branch.
    const double s = std::nextafter(c * c, 0.0);
    const auto cost = huberCost(s, c, true);
    EXPECT_DOUBLE_EQ(cost.cost, s / 2);
    EXPECT_EQ(cost.residualScaling, 1.0);
    EXPECT_EQ(cost.sqrtRho1, 1.0);
    double jacobian[6] = {1, 2, 3, 4, 5, 6};
    const double r[2] = {1, 0.5};
    cost.correctJacobian<2>(jacobian, 3, r);
    EXPECT_EQ(jacobian[5], 6.0);
}

TEST(RobustCost, ThresholdTakesTheLinearBranch) {
    const double c = 1.5;
    const auto cost = huberCost(c * c, c, true);
    EXPECT_DOUBLE_EQ(cost.cost, c * c / 2);
    EXPECT_DOUBLE_EQ(cost.sqrtRho1, 1.0);
    EXPECT_EQ(cost.alphaSqNorm, 0.0);
}

TEST(RobustCost, LinearRegionScalesByRootOfDerivative) {
    for (float c : {0.5f, 2.0f}) {
        // With s = 4c² the norm is 2c, so the cost is c·2c − c²/2 = 1.5c² and the derivative c/2c
        // = 0.5.
        const auto cost = huberCost(4 * c * c, c, true);
        EXPECT_FLOAT_EQ(cost.cost, 1.5f * c * c);
        EXPECT_FLOAT_EQ(cost.sqrtRho1, std::sqrt(0.5f));
        EXPECT_FLOAT_EQ(cost.residualScaling, std::sqrt(0.5f));
        EXPECT_EQ(cost.alphaSqNorm, 0.0f);
        // Without derivatives only the cost is produced, and it is the same.
        EXPECT_FLOAT_EQ(huberCost(4 * c * c, c, false).cost, cost.cost);
    }
}

TEST(RobustCost, TrivialLossHalvesTheSquaredNorm) {
    const auto cost = trivialCost(25.0, true);
    EXPECT_DOUBLE_EQ(cost.cost, 12.5);
    EXPECT_EQ(cost.residualScaling, 1.0);
    EXPECT_EQ(cost.sqrtRho1, 1.0);
    EXPECT_EQ(cost.alphaSqNorm, 0.0);
}

TEST(RobustCost, RankOneCorrection) {
    solver::RobustCost<double> cost;
    cost.sqrtRho1 = 0.8;
    cost.alphaSqNorm = 0.1;
    const double r[2] = {3, 4};
    // Column 0 is orthogonal to r, column 1 along it (row-major 2×2).
    double jacobian[4] = {4, 3, -3, 4};
    cost.correctJacobian<2>(jacobian, 2, r);
    EXPECT_DOUBLE_EQ(jacobian[0], 0.8 * 4);
    EXPECT_DOUBLE_EQ(jacobian[2], 0.8 * -3);
    // |r|² = 25, so the factor is 0.8·(1 − 2.5) = −1.2 and column 1 becomes (−3.6, −4.8).
    const double along = 0.8 * (1 - 0.1 * 25);
    EXPECT_NEAR(jacobian[1], along * 3, 1e-12);
    EXPECT_NEAR(jacobian[3], along * 4, 1e-12);
}

} // namespace
