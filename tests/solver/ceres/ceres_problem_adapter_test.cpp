// The Ceres problem adapter: what its solve runs with and reports, and that
// it states every shared residual type as the own solver does.

#include "ceres_term_records.h"
#include "solver/ceres/ceres_problem_adapter.h"
#include "solver/own/problem_adapter_impl.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <ceres/manifold.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace {

using namespace ceres_term_records;
using Blocks = solver::ProblemAdapter::ResidualBlock;
using solver::CeresProblemAdapter;

std::unique_ptr<CeresProblemAdapter> ceresAdapter(bool planar = false) {
    odometry::Parameters parameters;
    parameters.slam.slamFixedHeight = planar;
    parameters.slam.huberThreshold = 1e6f; // every reprojection quadratic
    return CeresProblemAdapter::build(parameters);
}

Blocks::PositionPrior pullTo(double *block, std::array<double, 3> target) {
    Blocks::PositionPrior prior;
    prior.position = target;
    prior.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    prior.parameterBlocks = {block};
    return prior;
}

TEST(CeresProblemAdapter, InitialTrustRegionRadiusFromTheDamping) {
    struct Case {
        double lambda, radius;
    };
    for (const Case &c :
         {Case{0.01, 100}, Case{0, 1e16}, Case{-1, 1e4}, Case{std::numeric_limits<double>::quiet_NaN(), 1e4}}) {
        auto adapter = ceresAdapter();
        double point[3] = {0, 0, 0};
        adapter->addPointBlock({point});
        adapter->addPositionPrior(pullTo(point, {1, 2, 3}));
        EXPECT_EQ(adapter->solve(10, c.lambda), 0) << c.lambda;
        EXPECT_DOUBLE_EQ(adapter->lastSolveReport().initialTrustRegionRadius, c.radius) << c.lambda;
        EXPECT_NEAR(point[2], 3.0, 1e-6);
    }
}

TEST(CeresProblemAdapter, DenseSchurOnlyWithoutFreeSpeedAndBias) {
    for (bool withSpeedBias : {false, true}) {
        State s;
        auto adapter = ceresAdapter();
        adapter->addPoseBlock({s.frames[0].data(), s.frames[1].data()});
        adapter->addPointBlock({s.point.data()});
        adapter->addCameraBlock({s.cameraPosition.data(), s.cameraOrientation.data(), nullptr, 0, true, true, true});
        adapter->addReprojectionError(s.reprojection(false));
        if (withSpeedBias) {
            adapter->addSpeedBiasBlock({s.frames[2].data()}, false);
            adapter->addSpeedBiasPrior(s.speedBiasPrior(false));
        }
        adapter->solve(5, 1e-4);
        EXPECT_EQ(adapter->lastSolveReport().denseSchur, !withSpeedBias);
    }
}

TEST(CeresProblemAdapter, OrientationOutOfScaleFailsAndLaterBlocksKeepTheirValues) {
    auto adapter = ceresAdapter();
    double p0[3] = {0, 0, 0}, huge[4] = {1000, 1000, 0, 0}; // squared norm 2e6
    double p1[3] = {0, 0, 0}, doubled[4] = {0, 0, 0, 2};
    adapter->addPoseBlock({p0, huge, true, true});
    adapter->addPoseBlock({p1, doubled});
    adapter->addPositionPrior(pullTo(p1, {1, 0, 0}));
    EXPECT_EQ(adapter->solve(10, -1), 2);
    EXPECT_EQ(huge[0], 1000);
    EXPECT_NEAR(doubled[3], 2.0, 1e-12); // not normalised
    EXPECT_NEAR(p1[0], 1.0, 1e-6); // but solved

    // In range, every orientation is normalised.
    auto second = ceresAdapter();
    double q[4] = {0, 0, 0, 2};
    second->addPoseBlock({p0, q});
    second->addPositionPrior(pullTo(p0, {0, 1, 0}));
    // A held orientation is the caller's value: left as it is.
    double p2[3] = {0, 0, 0}, held[4] = {0.1, 0.2, 0.3, 0.9};
    second->addPoseBlock({p2, held, true, true});
    EXPECT_EQ(second->solve(10, -1), 0);
    EXPECT_NEAR(q[3], 1.0, 1e-12);
    EXPECT_EQ(held[3], 0.9);
    EXPECT_EQ(held[0], 0.1);
}

TEST(CeresProblemAdapter, UnchangedCostIsStatusOne) {
    auto adapter = ceresAdapter();
    double point[3] = {1, 2, 3};
    adapter->addPointBlock({point});
    adapter->addPositionPrior(pullTo(point, {1, 2, 3}));
    EXPECT_EQ(adapter->solve(10, -1), 1);
    // An empty problem changes nothing either.
    auto empty = ceresAdapter();
    EXPECT_EQ(empty->solve(10, -1), 1);
}

TEST(CeresProblemAdapter, PlanarPosesKeepTheirHeight) {
    auto adapter = ceresAdapter(true);
    double p[3] = {0, 0, 0.5}, q[4] = {0, 0, 0, 1}, point[3] = {0, 0, 0.5};
    adapter->addPoseBlock({p, q});
    adapter->addPointBlock({point});
    adapter->addPositionPrior(pullTo(p, {1, 2, 3}));
    adapter->addPositionPrior(pullTo(point, {1, 2, 3}));
    EXPECT_EQ(adapter->solve(20, 0), 0);
    EXPECT_NEAR(p[0], 1, 1e-6);
    EXPECT_NEAR(p[1], 2, 1e-6);
    EXPECT_EQ(p[2], 0.5);
    EXPECT_NEAR(point[2], 3, 1e-6); // map points are not poses
    Eigen::MatrixXd jacobian;
    adapter->evaluateJacobian(&jacobian, nullptr, nullptr, nullptr);
    EXPECT_EQ(jacobian.cols(), 2 + 3 + 3);
}

TEST(CeresProblemAdapter, SwitchWeightStaysInTheUnitInterval) {
    for (float switchPrior : {0.0f, 2.5f, 100.0f}) {
        for (double start : {0.0, 0.5, 1.0}) {
            State s;
            s.switchWeight[0] = start;
            auto adapter = ceresAdapter();
            adapter->addPoseBlock({s.frames[0].data(), s.frames[1].data(), true, true});
            adapter->addPoseBlock({s.frames[3].data(), s.frames[4].data()});
            auto link = s.robustPoseGraph();
            link.switchPriorWeight = switchPrior;
            adapter->addRobustPoseGraphConstraint(link);
            EXPECT_NE(adapter->solve(50, 0), 2);
            EXPECT_GE(s.switchWeight[0], 0.0) << switchPrior << " " << start;
            EXPECT_LE(s.switchWeight[0], 1.0) << switchPrior << " " << start;
        }
    }
}

TEST(CeresProblemAdapter, UnsupportedOperationsAndBadBlocks) {
    auto adapter = ceresAdapter();
    solver::MarginalPrior prior;
    EXPECT_EQ(errorOf([&] { adapter->marginalize({}, 0.f, prior); }), "Orvanta error: x:414");
    EXPECT_EQ(errorOf([&] { adapter->addGenericResidual(prior, {}); }), "Orvanta error: x:354");
    // What Ceres would abort the process on is refused with an error.
    double point[3] = {}, other[3] = {}, p[3] = {}, q[4] = {0, 0, 0, 1};
    adapter->addPointBlock({point});
    EXPECT_NE(errorOf([&] { adapter->addPositionPrior(pullTo(other, {0, 0, 0})); }), "");
    EXPECT_NE(errorOf([&] { adapter->addPoseBlock({p, point}); }), ""); // 3 values, now as 4
    adapter->addPoseBlock({p, q});
    Blocks::PoseGraphConstraint selfLink;
    selfLink.parameterBlocks = {p, q, p, q};
    EXPECT_NE(errorOf([&] { adapter->addPoseGraphConstraint(selfLink); }), "");
    EXPECT_NE(errorOf([&] { adapter->residualBlockCost(12345); }), "");
    // The adapter still works after the refusals.
    adapter->addPositionPrior(pullTo(point, {1, 1, 1}));
    EXPECT_EQ(adapter->solve(10, -1), 0);
}

TEST(CeresProblemAdapter, ClearEmptiesTheProblem) {
    auto adapter = ceresAdapter();
    double point[3] = {0, 0, 0};
    adapter->addPointBlock({point});
    const auto handle = adapter->addPositionPrior(pullTo(point, {1, 0, 0}));
    EXPECT_NEAR(adapter->residualBlockCost(handle), 0.5, 1e-12);
    adapter->clear();
    EXPECT_NE(errorOf([&] { adapter->residualBlockCost(handle); }), "");
    EXPECT_EQ(adapter->solve(10, -1), 1);
    EXPECT_EQ(point[0], 0);
}

// The adapter keeps each problem's cost functions until the next clear: a
// problem stated again after a clear (as every map adjustment does) solves
// from the same values to the same values, bit for bit, and the earlier
// problem's handles are refused.
TEST(CeresProblemAdapter, ProblemStatedAgainAfterClearSolvesTheSame) {
    auto adapter = ceresAdapter();
    const State start;
    std::vector<double> solved;
    solver::ProblemAdapter::ResidualHandle earlier = 0;
    for (int round = 0; round < 3; ++round) {
        State s = start;
        adapter->clear();
        adapter->addPoseBlock({s.frames[0].data(), s.frames[1].data(), true, true});
        adapter->addPoseBlock({s.frames[3].data(), s.frames[4].data()});
        adapter->addPointBlock({s.point.data()});
        adapter->addCameraBlock(
            {s.cameraPosition.data(), s.cameraOrientation.data(), s.intrinsics4.data(), 4, false, false, false});
        adapter->addReprojectionErrorWithVariableCamera(s.variableCamera(4, true));
        const auto handle = adapter->addPositionPrior(pullTo(s.frames[3].data(), {0.1, 0.2, 0.3}));
        if (round > 0) EXPECT_NE(errorOf([&] { adapter->residualBlockCost(earlier); }), "");
        earlier = handle;
        EXPECT_LE(adapter->solve(5, 1e-4), 1);
        std::vector<double> values;
        for (const Block *b : {&s.frames[3], &s.frames[4], &s.point, &s.cameraPosition, &s.intrinsics4})
            values.insert(values.end(), b->begin(), b->end());
        if (round == 0) solved = values;
        EXPECT_EQ(values, solved) << "round " << round;
    }
    EXPECT_NE(solved[0], start.frames[3][0]);
}

// A repeated block is refused wherever it stands in the record's list.
TEST(CeresProblemAdapter, RepeatedBlockRefusedAtAnyPosition) {
    // The variable-camera record's block sizes with four intrinsics.
    constexpr std::array<int, 6> sizes{3, 4, 3, 3, 4, 4};
    for (std::size_t first = 0; first < sizes.size(); ++first) {
        for (std::size_t second = first + 1; second < sizes.size(); ++second) {
            // Only a block of the same size can stand in for another.
            if (sizes[first] != sizes[second]) continue;
            State s;
            auto adapter = ceresAdapter();
            adapter->addPoseBlock({s.frames[0].data(), s.frames[1].data()});
            adapter->addPointBlock({s.point.data()});
            adapter->addCameraBlock(
                {s.cameraPosition.data(), s.cameraOrientation.data(), s.intrinsics4.data(), 4, false, false, false});
            auto record = s.variableCamera(4, false);
            record.parameterBlocks[second] = record.parameterBlocks[first];
            EXPECT_EQ(errorOf([&] { adapter->addReprojectionErrorWithVariableCamera(record); }),
                      "Orvanta error: residual block lists a parameter block twice")
                << first << " " << second;
            // Nothing was added: the problem still solves without it.
            EXPECT_EQ(adapter->solve(5, 1e-4), 1);
        }
    }
}

// Every block constant: the cost and residuals, and no Jacobian column.
TEST(CeresProblemAdapter, EvaluateJacobianWithoutFreeBlocks) {
    auto adapter = ceresAdapter();
    double point[3] = {0, 0, 0};
    adapter->addPointBlock({point, true});
    adapter->addPositionPrior(pullTo(point, {1, 2, 2}));
    Eigen::MatrixXd jacobian, hessian;
    Eigen::VectorXd residual, gradient;
    EXPECT_NEAR(adapter->evaluateJacobian(&jacobian, &residual, &hessian, &gradient), 4.5, 1e-12);
    EXPECT_EQ(residual.size(), 3);
    EXPECT_EQ(jacobian.cols(), 0);
    EXPECT_EQ(gradient.size(), 0);
    EXPECT_EQ(adapter->solve(10, -1), 1);
}

struct SharedCase {
    std::string name;
    std::function<solver::ProblemAdapter::ResidualHandle(solver::ProblemAdapter &, State &)> add;
};

// Both back ends over the same blocks, every block free: two key frames with
// speed and biases, a map point, a camera.
struct TwoAdapters {
    State s;
    std::unique_ptr<CeresProblemAdapter> ceres;
    std::unique_ptr<solver::ProblemAdapterWithGetType> own;

    explicit TwoAdapters(float huberThreshold = 1e6f) {
        odometry::Parameters parameters;
        parameters.slam.huberThreshold = huberThreshold;
        ceres = CeresProblemAdapter::build(parameters);
        own = solver::buildProblemAdapter(parameters, 0);
        for (solver::ProblemAdapter *a :
             {static_cast<solver::ProblemAdapter *>(ceres.get()), static_cast<solver::ProblemAdapter *>(own.get())}) {
            a->addPoseBlock({s.frames[0].data(), s.frames[1].data()});
            a->addPoseBlock({s.frames[3].data(), s.frames[4].data()});
            a->addSpeedBiasBlock({s.frames[2].data()}, true);
            a->addSpeedBiasBlock({s.frames[5].data()}, true);
            a->addPointBlock({s.point.data()});
            a->addCameraBlock({s.cameraPosition.data(), s.cameraOrientation.data(), nullptr, 0, false, false, true});
        }
    }

    // Ceres' columns: the blocks in registration order.
    std::vector<std::pair<double *, int>> ceresColumns() {
        return {{s.frames[0].data(), 3}, {s.frames[1].data(), 3},      {s.frames[3].data(), 3},
                {s.frames[4].data(), 3}, {s.frames[2].data(), 9},      {s.frames[5].data(), 9},
                {s.point.data(), 3},     {s.cameraPosition.data(), 3}, {s.cameraOrientation.data(), 3}};
    }
    // The same record to both: the fixtures draw random weights, so both
    // draws start from the same generator state.
    std::pair<solver::ProblemAdapter::ResidualHandle, solver::ProblemAdapter::ResidualHandle> addToBoth(
        const SharedCase &c);

    bool isOrientation(const double *block) {
        return block == s.frames[1].data() || block == s.frames[4].data() || block == s.cameraOrientation.data();
    }
};

std::vector<SharedCase> sharedCases() {
    return {
        {"Reprojection",
         [](solver::ProblemAdapter &a, State &s) { return a.addReprojectionError(s.reprojection(false)); }},
        {"ReprojectionMoving",
         [](solver::ProblemAdapter &a, State &s) { return a.addReprojectionError(s.reprojection(true)); }},
        {"ReprojectionWithDepth",
         [](solver::ProblemAdapter &a, State &s) { return a.addReprojectionErrorWithDepth(s.depth()); }},
        {"PoseGraph", [](solver::ProblemAdapter &a, State &s) { return a.addPoseGraphConstraint(s.poseGraph()); }},
        {"RobustPoseGraph",
         [](solver::ProblemAdapter &a, State &s) { return a.addRobustPoseGraphConstraint(s.robustPoseGraph()); }},
        {"PositionPrior", [](solver::ProblemAdapter &a, State &s) { return a.addPositionPrior(s.positionPrior()); }},
        {"OrientationPrior",
         [](solver::ProblemAdapter &a, State &s) { return a.addOrientationPrior(s.orientationPrior()); }},
        {"PosePrior", [](solver::ProblemAdapter &a, State &s) { return a.addPosePrior(s.posePrior()); }},
        {"AbsolutePositionPrior",
         [](solver::ProblemAdapter &a, State &s) { return a.addAbsolutePositionPrior(s.absolutePositionPrior()); }},
        {"GravityPrior", [](solver::ProblemAdapter &a, State &s) { return a.addGravityPrior(s.gravityPrior()); }},
        {"GaugeFix", [](solver::ProblemAdapter &a, State &s) { return a.addGaugeFixConstraint(s.gaugeFix()); }},
        {"ImuFactor", [](solver::ProblemAdapter &a, State &s) { return a.addImuFactor(s.imuFactor()); }},
        {"RecoveredImuFactor",
         [](solver::ProblemAdapter &a, State &s) { return a.addRecoveredImuFactor(s.recoveredImuFactor()); }},
        {"VioFactor", [](solver::ProblemAdapter &a, State &s) { return a.addVioFactor(s.vioFactor()); }},
        {"SpeedBiasPrior",
         [](solver::ProblemAdapter &a, State &s) { return a.addSpeedBiasPrior(s.speedBiasPrior(false)); }},
        {"VelocityPrior",
         [](solver::ProblemAdapter &a, State &s) { return a.addSpeedBiasPrior(s.speedBiasPrior(true)); }},
    };
}

std::pair<solver::ProblemAdapter::ResidualHandle, solver::ProblemAdapter::ResidualHandle> TwoAdapters::addToBoth(
    const SharedCase &c) {
    const Random start = s.random;
    const auto handleCeres = c.add(*ceres, s);
    s.random = start;
    const auto handleOwn = c.add(*own, s);
    return {handleCeres, handleOwn};
}

class BothBackEnds : public ::testing::TestWithParam<SharedCase> {};

// Same residual, same cost, and the same Jacobian up to each back end's
// tangent basis of an orientation: the own solver turns q by q ⊗ Exp(2δ),
// Ceres by Exp(δ') ⊗ q; both bases span the directions orthogonal to q, so
// J_ceres = J_own · P_ownᵀ · P_ceres for an orientation block.
TEST_P(BothBackEnds, SameResidualCostAndTangentJacobians) {
    TwoAdapters t;
    t.addToBoth(GetParam());
    Eigen::MatrixXd jc, jo;
    Eigen::VectorXd rc, ro;
    const double costCeres = t.ceres->evaluateJacobian(&jc, &rc, nullptr, nullptr);
    const double costOwn = t.own->evaluateJacobian(&jo, &ro, nullptr, nullptr);
    ASSERT_EQ(rc.size(), ro.size());
    EXPECT_LT((rc - ro).norm(), 1e-9 * std::max(1.0, rc.norm())) << rc.transpose() << "\n" << ro.transpose();
    EXPECT_NEAR(costCeres, costOwn, 1e-9 * std::max(1.0, costCeres));
    EXPECT_NEAR(costCeres, rc.squaredNorm() / 2, 1e-9 * std::max(1.0, costCeres));

    ceres::EigenQuaternionManifold quaternion;
    int column = 0;
    for (const auto &[block, width] : t.ceresColumns()) {
        const solver::BlockRecord &record = t.own->blockRecord(block);
        const Eigen::MatrixXd ceresBlock = jc.middleCols(column, width);
        Eigen::MatrixXd ownBlock = jo.middleCols(record.tangentOffset, width);
        if (t.isOrientation(block)) {
            Eigen::Matrix<double, 4, 3, Eigen::RowMajor> plus;
            quaternion.PlusJacobian(block, plus.data());
            ownBlock = ownBlock * (finite_difference::tangentBasis(std::vector<double>(block, block + 4)).transpose() *
                                   Eigen::Matrix<double, 4, 3>(plus));
        }
        EXPECT_LT((ceresBlock - ownBlock).cwiseAbs().maxCoeff(), 1e-8 * std::max(1.0, ownBlock.cwiseAbs().maxCoeff()))
            << "block at column " << column << "\nceres\n"
            << ceresBlock << "\nown\n"
            << ownBlock;
        column += width;
    }
}

INSTANTIATE_TEST_SUITE_P(EverySharedType, BothBackEnds, ::testing::ValuesIn(sharedCases()),
                         [](const auto &info) { return info.param.name; });

// Which terms carry the loss: with a threshold far below every residual, it
// lowers the cost of the reprojection records and of no other record.
TEST(CeresProblemAdapter, OnlyTheReprojectionRecordsCarryTheLoss) {
    for (const SharedCase &c : sharedCases()) {
        SCOPED_TRACE(c.name);
        TwoAdapters plain;
        plain.addToBoth(c);
        const double plainCost = plain.own->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        ASSERT_GT(plainCost, 1e-6);
        TwoAdapters robust(1e-4f);
        robust.addToBoth(c);
        const double robustCost = robust.own->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        if (c.name.rfind("Reprojection", 0) == 0)
            EXPECT_LT(robustCost, 0.5 * plainCost);
        else
            EXPECT_NEAR(robustCost, plainCost, 1e-9 * std::max(1.0, plainCost));
    }
}

// Under the Huber loss (threshold 1.5, residuals far beyond it) both back
// ends report the same robust cost and the same corrected residuals.
TEST(CeresProblemAdapter, RobustCostAgreesWithTheOwnAdapter) {
    TwoAdapters t(1.5f);
    const SharedCase reprojection{"Reprojection", [](solver::ProblemAdapter &a, State &s) {
                                      auto r = s.reprojection(true);
                                      r.measurement = {0.5f, -0.4f};
                                      return a.addReprojectionError(r);
                                  }};
    t.addToBoth(reprojection);
    Eigen::VectorXd rc, ro;
    const double costCeres = t.ceres->evaluateJacobian(nullptr, &rc, nullptr, nullptr);
    const double costOwn = t.own->evaluateJacobian(nullptr, &ro, nullptr, nullptr);
    ASSERT_GT(rc.norm(), 0.0);
    EXPECT_NEAR(costCeres, costOwn, 1e-9 * costOwn);
    EXPECT_LT((rc - ro).norm(), 1e-9 * rc.norm()) << rc.transpose() << "\n" << ro.transpose();
}

// With a Huber threshold far below every residual, a back end that put the
// loss on other terms than the other back end does would report another cost.
TEST(CeresProblemAdapter, BothBackEndsPutTheLossOnTheSameTerms) {
    for (const SharedCase &c : sharedCases()) {
        TwoAdapters t(1e-3f);
        t.addToBoth(c);
        const double costCeres = t.ceres->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        const double costOwn = t.own->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        EXPECT_NEAR(costCeres, costOwn, 1e-9 * std::max(1.0, costOwn)) << c.name;
    }
}

// The cost of one block, as both back ends report it: half the squared
// weighted residual, without the loss even where the default threshold cuts.
TEST(CeresProblemAdapter, ResidualBlockCostEqualsTheOwnAdapters) {
    for (const SharedCase &c : sharedCases()) {
        TwoAdapters t(1.5f);
        const auto [handleCeres, handleOwn] = t.addToBoth(c);
        t.own->refresh();
        const double own = t.own->residualBlockCost(handleOwn);
        EXPECT_GT(own, 0.0) << c.name;
        EXPECT_NEAR(t.ceres->residualBlockCost(handleCeres), own, 1e-9 * std::max(1.0, own)) << c.name;
    }
}

} // namespace
