// The Levenberg-Marquardt loop of the own optimiser on scripted problems:
// damping schedule, acceptance, undo of rejected steps and statuses.

#include "solver/own/optimizer.h"
#include "solver/own/scripted_problem.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using scripted_problem::dampingsUsed;
using scripted_problem::unitProblem;

// Short decimal literals like this have no exact double, so undoing a step by subtracting it could
// leave a rounding error; the tests therefore compare the restored value bit by bit.
const double START = 0.123456789012345;

// memcmp is stricter than ==: it tells 0.0 from -0.0 and accepts a NaN only if its bits match.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LevenbergMarquardt, AcceptedStepsDivideTheDampingByTen) {
    auto p = unitProblem<double>(START);
    // A constant cost never falls, so the run can only go on if a step that leaves the cost
    // unchanged counts as accepted.
    p.cost = [](const Eigen::VectorXd &) { return 5.0; }; // equal cost is accepted
    auto optimizer = solver::Optimizer::build(false, 0);
    // A negative initial damping asks for the default, 0.01, which the first entry of the schedule
    // below confirms.
    ASSERT_TRUE(optimizer->setProblem(p, -1.0));
    const auto stats = optimizer->run(3);
    // Status 2 goes with using up the allowed iterations while steps are still being accepted.
    EXPECT_EQ(stats.status, 2);
    EXPECT_EQ(stats.iterations, 3);
    EXPECT_EQ(stats.rejected, 0);
    EXPECT_EQ(stats.initialCost, 5.0);
    EXPECT_EQ(stats.finalCost, 5.0);
    const auto used = dampingsUsed(p);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_NEAR(used[0], 0.01, 1e-12);
    EXPECT_NEAR(used[1], 0.001, 1e-12);
    EXPECT_NEAR(used[2], 0.0001, 1e-12);
    // After an accepted step the normal equations are rebuilt.
    EXPECT_EQ(p.evaluationsWithCallback, 3);
}

TEST(LevenbergMarquardt, TenRejectionsStopAndRestoreTheMemoryBitForBit) {
    auto p = unitProblem<double>(START);
    // The minimum, 1.0, lies exactly at START, so a step d costs 1 + 1000 d². The factor keeps
    // tiny steps visible next to 1.0: d = 1e-7 still adds 1e-11, far above double rounding.
    p.cost = [](const Eigen::VectorXd &x) { return 1.0 + 1e3 * (x[0] - START) * (x[0] - START); };
    // The second argument differs from the other tests, so the rejection path runs on another
    // variant.
    auto optimizer = solver::Optimizer::build(false, 1);
    ASSERT_TRUE(optimizer->setProblem(p, -1.0));
    // Fifty iterations are allowed, so the stop after ten comes from the rejections and not from
    // the limit.
    const auto stats = optimizer->run(50);
    EXPECT_EQ(stats.status, 3);
    EXPECT_EQ(stats.iterations, 10);
    EXPECT_EQ(stats.rejected, 10);
    EXPECT_EQ(stats.finalCost, 1.0); // the cost before the last step
    EXPECT_TRUE(sameBits(p.memory[0], START));
    const auto used = dampingsUsed(p);
    ASSERT_EQ(used.size(), 10u);
    // Each rejection multiplies the damping by ten, from 0.01 for i = 0 to 1e7 for i = 9. The
    // ratio is compared because one absolute tolerance could not suit nine decades.
    for (std::size_t i = 0; i < used.size(); ++i) EXPECT_NEAR(used[i] / (0.01 * std::pow(10.0, double(i))), 1, 1e-9);
    // Rejections re-solve the same normal equations, and the cost at the
    // restored state stays known: one evaluation of each step's candidate.
    EXPECT_EQ(p.evaluationsWithCallback, 1);
    EXPECT_EQ(p.evaluations, 1 + 10);
}

TEST(LevenbergMarquardt, CostBelowThresholdConvergesAtOnce) {
    auto p = unitProblem<double>(START);
    p.cost = [](const Eigen::VectorXd &) { return 0.9e-6; };
    auto optimizer = solver::Optimizer::build(false, 0);
    ASSERT_TRUE(optimizer->setProblem(p, -1.0));
    const auto stats = optimizer->run(10);
    // Status 1 is convergence. The iteration is counted although no step is taken, and finalCost
    // stays at -1.0 because no candidate was ever judged.
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.iterations, 1);
    EXPECT_EQ(stats.rejected, 0);
    EXPECT_EQ(stats.initialCost, 0.9e-6);
    EXPECT_EQ(stats.finalCost, -1.0);
    EXPECT_TRUE(p.steps.empty());
}

TEST(LevenbergMarquardt, NoIterationsFails) {
    auto p = unitProblem<double>(START);
    auto optimizer = solver::Optimizer::build(false, 0);
    ASSERT_TRUE(optimizer->setProblem(p, -1.0));
    // With no iterations allowed the problem's cost is never recorded, so both costs keep their
    // -1.0 marker and the run reports failure.
    const auto stats = optimizer->run(0);
    EXPECT_EQ(stats.status, 4);
    EXPECT_EQ(stats.iterations, 0);
    EXPECT_EQ(stats.initialCost, -1.0);
    EXPECT_EQ(stats.finalCost, -1.0);
}

TEST(LevenbergMarquardt, InitialDamping) {
    struct Case {
        double given, used;
    };
    // -1.0 selects the default damping, while a positive value such as 0.5 is used as given.
    for (const Case &c : {Case{-1.0, 0.01}, Case{0.5, 0.5}}) {
        auto p = unitProblem<double>(START);
        auto optimizer = solver::Optimizer::build(false, 0);
        ASSERT_TRUE(optimizer->setProblem(p, c.given));
        optimizer->run(1);
        ASSERT_EQ(dampingsUsed(p).size(), 1u);
        EXPECT_NEAR(dampingsUsed(p)[0], c.used, 1e-12);
    }
    // The single-precision optimiser damps with the float value.
    auto p = unitProblem<float>(START);
    auto optimizer = solver::Optimizer::build(true, 0);
    ASSERT_TRUE(optimizer->setProblem(p, -1.0f));
    optimizer->run(1);
    // The float nearest 0.01 is about 2e-10 away from it, so the tolerance of 1e-12 used for
    // double would fail here.
    EXPECT_NEAR(dampingsUsed(p).at(0), 0.01, 1e-6);
}

TEST(LevenbergMarquardt, ProblemWithoutFreeVariables) {
    auto p = unitProblem<double>(START);
    p.memory.resize(0);
    auto optimizer = solver::Optimizer::build(false, 0);
    // An empty problem is reported through the return value, whereas a precision mismatch throws.
    EXPECT_FALSE(optimizer->setProblem(p, -1.0));
}

TEST(LevenbergMarquardt, WrongPrecisionAndVariants) {
    auto single = unitProblem<float>(START);
    auto optimizer = solver::Optimizer::build(false, 0);
    // One optimiser type accepts problems of both precisions at compile time, so a mismatch with
    // the precision it was built for shows only at run time.
    EXPECT_EQ(errorOf([&] { optimizer->setProblem(single, -1.0f); }), "Orvanta error: x:38");
    auto wide = unitProblem<double>(START);
    auto narrow = solver::Optimizer::build(true, 0);
    EXPECT_EQ(errorOf([&] { narrow->setProblem(wide, -1.0); }), "Orvanta error: x:38");
    EXPECT_EQ(errorOf([] { solver::Optimizer::build(false, 2); }), "Orvanta error: x:131");
    EXPECT_EQ(errorOf([] { solver::Optimizer::build(false, 5); }), "Orvanta error: not supported");
    EXPECT_EQ(optimizer->kind(), 1);
}

TEST(LevenbergMarquardt, NaNCostAfterAStepIsRejectedAndUndone) {
    auto p = unitProblem<double>(START);
    // Exact comparison works because the first evaluation sees the untouched start; every moved
    // x[0] yields NaN. Comparisons with NaN are false, so acceptance has to be decided in a way
    // that turns NaN into a rejection.
    p.cost = [](const Eigen::VectorXd &x) { return x[0] == START ? 2.0 : std::nan(""); };
    auto optimizer = solver::Optimizer::build(false, 0);
    ASSERT_TRUE(optimizer->setProblem(p, -1.0));
    const auto stats = optimizer->run(20);
    EXPECT_EQ(stats.status, 3);
    EXPECT_EQ(stats.rejected, 10);
    // The cost at the restored start is reported, not the NaN of the last candidate.
    EXPECT_EQ(stats.finalCost, 2.0);
    EXPECT_TRUE(sameBits(p.memory[0], START));
}

TEST(LevenbergMarquardt, NonFiniteStartingCostIsAnEvaluationFailure) {
    // At the start there is no earlier state to return to, so NaN, infinity and a negative cost
    // all end the run in its first iteration, before a step is applied.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0}) {
        auto p = unitProblem<double>(START);
        p.cost = [bad](const Eigen::VectorXd &) { return bad; };
        auto optimizer = solver::Optimizer::build(false, 0);
        ASSERT_TRUE(optimizer->setProblem(p, -1.0));
        const auto stats = optimizer->run(5);
        EXPECT_EQ(stats.status, 4) << bad;
        EXPECT_EQ(stats.iterations, 1);
        EXPECT_TRUE(p.steps.empty());
    }
}

TEST(LevenbergMarquardt, FailedCostAfterAStepUndoesIt) {
    auto p = unitProblem<double>(START);
    // A negative cost signals a failed evaluation. Unlike NaN it is not retried with more damping:
    // the run ends with status 4, but the step must still be undone first.
    p.cost = [](const Eigen::VectorXd &x) { return x[0] == START ? 2.0 : -1.0; };
    auto optimizer = solver::Optimizer::build(false, 0);
    ASSERT_TRUE(optimizer->setProblem(p, -1.0));
    const auto stats = optimizer->run(5);
    EXPECT_EQ(stats.status, 4);
    EXPECT_TRUE(sameBits(p.memory[0], START));
}

} // namespace
