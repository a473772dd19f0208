// Every residual type of the own solver costs half its squared norm, per
// block and summed over the problem, in both precisions.

#include "mixed_problem.h"
#include "recording_callback.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using mixed_problem::MixedProblem;

// The mixed problem plus the one type it lacks: a switchable pose-graph
// constraint with its switch weight part-way.
struct EveryTypeProblem : MixedProblem {
    double switchWeight = 0.6;
    explicit EveryTypeProblem(bool singlePrecision) : MixedProblem(singlePrecision, 21) {
        term_fixtures::ResidualBlock::RobustPoseGraphConstraint robust;
        robust.relativeTranslation = {0.3, -0.1, 0.2};
        robust.relativeRotation = {0.1, 0, 0, 0.995};
        robust.switchPriorWeight = 2.5f;
        for (int i = 0; i < 6; ++i) robust.sqrtInformation[i * 7] = 1.5f;
        robust.parameterBlocks = {frames[0].data(), frames[1].data(), frames[3].data(), frames[4].data(),
                                  &switchWeight};
        adapter->addRobustPoseGraphConstraint(robust);
    }
};

template <class T>
void expectHalfSquaredNormPerBlock(solver::OptimizationProblem<T> &problem, solver::ProblemAdapterWithGetType &adapter,
                                   double tolerance) {
    Eigen::VectorXd x(problem.stateSize());
    RecordingCallback<T> callback;
    const double total = double(problem.evaluate(x, &callback));
    adapter.refresh();
    std::vector<double> halfSquaredNorms;
    std::set<long> rowCounts;
    for (const auto &call : callback.calls) {
        if (call.kind != "begin") continue;
        double s = 0;
        for (double r : call.values) s += r * r;
        halfSquaredNorms.push_back(s / 2);
        rowCounts.insert(call.rows);
    }
    // Blocks of 1, 2, 3, 4, 6, 7, 9, 15 and 26 rows: every tag took part.
    EXPECT_EQ(rowCounts, (std::set<long>{1, 2, 3, 4, 6, 7, 9, 15, 26}));
    double sum = 0;
    for (std::size_t i = 0; i < halfSquaredNorms.size(); ++i) {
        const double cost = adapter.residualBlockCost(i + 1);
        EXPECT_NEAR(cost, halfSquaredNorms[i], tolerance * std::max(1.0, cost)) << "block " << i + 1;
        sum += cost;
    }
    EXPECT_NEAR(total, sum, tolerance * std::max(1.0, sum));
}

TEST(BlockCost, EveryTypeCostsHalfItsSquaredNormInDouble) {
    EveryTypeProblem p(false);
    expectHalfSquaredNormPerBlock(*solver::asDoubleProblem(*p.adapter), *p.adapter, 1e-9);
}

TEST(BlockCost, EveryTypeCostsHalfItsSquaredNormInSingle) {
    EveryTypeProblem p(true);
    expectHalfSquaredNormPerBlock(*solver::asFloatProblem(*p.adapter), *p.adapter, 1e-4);
}

} // namespace
