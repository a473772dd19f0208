// The Schur normal-equation builder: the blocks of JᵀJ it hands to the Schur
// matrix, b = -Jᵀr, the linearised-term entry points and marginalisation.

#include "solver/own/optimizer_base.h"
#include "solver/own/scripted_problem.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using scripted_problem::ScriptedProblem;

// Records what reaches the Schur matrix.
struct RecordingMatrix final : solver::SchurMatrix {
    // Holds its own copy, widened to double, so one comparison serves both precisions and the
    // values outlive the builder's buffers.
    struct Block {
        int row, col;
        Eigen::MatrixXd values;
    };
    // Kept in order of arrival, without summing repeated positions; the tests check that order.
    std::vector<Block> blocks;
    int resizes = 0, ranges = 0;
    void resize(int, int, int) override { resizes += 1; }
    // Clearing here means that blocks describes only what arrived since the last reset.
    void setZero() override { blocks.clear(); }
    void addBlock(int row, int col, const solver::BlockView<float> &b) override {
        blocks.push_back({row, col, b.cast<double>()});
    }
    void addBlock(int row, int col, const solver::BlockView<double> &b) override { blocks.push_back({row, col, b}); }
    void setDamping(double) override {}
    // The tests using this recorder never ask for a solution, so all solve overloads simply report
    // failure.
    bool solve(Eigen::VectorXd &, const Eigen::VectorXf &) override { return false; }
    bool solve(Eigen::VectorXd &, const Eigen::VectorXd &) override { return false; }
    bool solve(Eigen::VectorXf &, const Eigen::VectorXf &) override { return false; }
    bool marginalizeRange(const Eigen::VectorXf &, int, int, Eigen::MatrixXd &, Eigen::VectorXd &) override {
        // Counts the call and reports success without writing the outputs, which is enough to see
        // whether marginalisation was reached.
        return ++ranges, true;
    }
    bool marginalizeRange(const Eigen::VectorXd &, int, int, Eigen::MatrixXd &, Eigen::VectorXd &) override {
        return ++ranges, true;
    }
    bool marginalizeRange(const Eigen::VectorXf &, int, int, Eigen::MatrixXf &, Eigen::VectorXf &) override {
        return ++ranges, true;
    }
    void debugDump(bool, const Eigen::VectorXd &, Eigen::MatrixXd *, Eigen::MatrixXd *, Eigen::VectorXd *) override {}
};

using ScriptedDoubleProblem = ScriptedProblem<double>;

// A residual block of `rows` rows over variables of the given widths laid
// out one after another from offset 0 (optionally at given offsets).
ScriptedDoubleProblem::Residual residualOf(int rows, const std::vector<int> &widths, std::mt19937 &engine,
                                           std::vector<int> offsets = {}) {
    // The engine is passed by reference, so successive residuals get different values while a
    // fixed seed repeats the whole test.
    std::normal_distribution<double> normal;
    ScriptedDoubleProblem::Residual r;
    r.r = Eigen::VectorXd::NullaryExpr(rows, [&] { return normal(engine); });
    int next = 0;
    for (std::size_t k = 0; k < widths.size(); ++k) {
        // Explicit offsets replace the running one, which lets a caller place blocks apart, in
        // reverse order or on top of each other.
        const int offset = offsets.empty() ? next : offsets[k];
        next += widths[k];
        r.blocks.push_back({offset, Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::NullaryExpr(
                                        rows, widths[k], [&] { return normal(engine); })});
    }
    return r;
}

// Takes the furthest end of any block and not the sum of the widths, so gaps and overlaps are
// handled too.
int widthOf(const ScriptedDoubleProblem::Residual &r) {
    int n = 0;
    for (const auto &b : r.blocks) n = std::max(n, b.offset + int(b.values.cols()));
    return n;
}

struct Built {
    std::unique_ptr<solver::OptimizerBase<double>> builder;
    // Not owned: the recorder belongs to the builder and is valid only as long as the builder
    // lives.
    RecordingMatrix *matrix;
};

Built build(ScriptedDoubleProblem &p) {
    auto recording = std::make_unique<RecordingMatrix>();
    // The address must be taken before the move below, which leaves recording empty.
    RecordingMatrix *m = recording.get();
    Built b{solver::buildSchurNormalEquations<double>(std::move(recording)), m};
    Eigen::VectorXd state;
    // One evaluation with the flag set fills the recorder and the right-hand side; the state is
    // not needed afterwards.
    b.builder->evaluateProblem(p, state, true);
    return b;
}

TEST(NormalEquations, EveryKernelGivesTheLowerBlocksOfJtJ) {
    struct Case {
        int rows;
        std::vector<int> widths;
    };
    // Row counts and widths are varied together, from a single row to 26 rows over four blocks, to
    // cover different product sizes.
    const std::vector<Case> cases = {
        {1, {3, 9, 4}}, {1, {10}},          {2, {3, 3, 3}}, {2, {3, 4}}, {2, {6}},       {3, {3, 3}},
        {3, {3, 4}},    {6, {3, 3}},        {6, {3, 6}},    {9, {9, 9}}, {9, {3}},       {15, {3, 3, 9}},
        {15, {10, 3}},  {26, {3, 3, 9, 9}}, {26, {12}},     {4, {3, 3}}, {7, {3, 4, 1}}, {12, {5}},
    };
    std::mt19937 engine(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.widths.size() << " blocks");
        ScriptedDoubleProblem p;
        p.residuals.push_back(residualOf(c.rows, c.widths, engine));
        p.memory = Eigen::VectorXd::Zero(widthOf(p.residuals[0]));
        const Built b = build(p);
        std::size_t expectedBlocks = 0;
        const auto &blocks = p.residuals[0].blocks;
        // A cursor through the recorded blocks: the expected order is that of the two loops below.
        std::size_t next = 0;
        for (const auto &bp : blocks) {
            for (const auto &bq : blocks) {
                // Only pairs on or below the diagonal are expected. Widths 3, 9 and 4 sit at
                // offsets 0, 3 and 12 and give six pairs: (0,0), (3,0), (3,3), (12,0), (12,3),
                // (12,12).
                if (bp.offset < bq.offset) continue;
                expectedBlocks += 1;
                // Must be an ASSERT, since the next line would otherwise read past the end when
                // blocks are lacking.
                ASSERT_LT(next, b.matrix->blocks.size());
                const auto &got = b.matrix->blocks[next++];
                EXPECT_EQ(got.row, bp.offset);
                EXPECT_EQ(got.col, bq.offset);
                const Eigen::MatrixXd expected = bp.values.transpose() * bq.values;
                // The 1 makes the bound absolute for small blocks, while the norm makes it
                // relative for large ones.
                EXPECT_LT((got.values - expected).norm(), 1e-13 * (1 + expected.norm()));
            }
        }
        EXPECT_EQ(b.matrix->blocks.size(), expectedBlocks);
        Eigen::VectorXd rhs = Eigen::VectorXd::Zero(p.memory.size());
        for (const auto &bp : blocks)
            rhs.segment(bp.offset, bp.values.cols()) -= bp.values.transpose() * p.residuals[0].r;
        EXPECT_LT((b.builder->rightHandSide() - rhs).norm(), 1e-13 * (1 + rhs.norm()));
    }
}

TEST(NormalEquations, OnlyTheLowerBlockTriangleIsHandedOver) {
    std::mt19937 engine(5);
    ScriptedDoubleProblem p;
    // The offsets 0 and 6 leave variables 3 to 5 unused, so block positions cannot be confused
    // with block numbers.
    p.residuals.push_back(residualOf(2, {3, 3}, engine, {0, 6}));
    p.residuals.push_back(residualOf(2, {3, 3}, engine, {6, 0})); // arrival order reversed
    p.memory = Eigen::VectorXd::Zero(9);
    const Built b = build(p);
    std::vector<std::pair<int, int>> pairs;
    for (const auto &block : b.matrix->blocks) pairs.emplace_back(block.row, block.col);
    // The second residual meets offset 6 first, hence (6,6), (6,0), (0,0). Its pair (0,6) is left
    // out, and repeated positions are passed on separately for the matrix to sum.
    EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{0, 0}, {6, 0}, {6, 6}, {6, 6}, {6, 0}, {0, 0}}));
}

TEST(NormalEquations, BlocksAtOneOffsetSum) {
    std::mt19937 engine(7);
    ScriptedDoubleProblem p;
    // Two blocks A and B on the same variable act as the Jacobian A + B. The product then contains
    // both cross terms, AᵀB and BᵀA, so neither may be dropped as the upper half.
    p.residuals.push_back(residualOf(3, {3, 3}, engine, {0, 0}));
    p.memory = Eigen::VectorXd::Zero(3);
    // Uses the builder's default matrix, because the recorder would not sum the blocks.
    auto builder = solver::buildSchurNormalEquations<double>();
    Eigen::VectorXd state, rhs;
    Eigen::MatrixXd reduced;
    ASSERT_TRUE(builder->normalEquations(state, rhs, p, reduced));
    const auto &r = p.residuals[0];
    const Eigen::MatrixXd j = r.blocks[0].values + r.blocks[1].values;
    EXPECT_LT((reduced - j.transpose() * j).norm(), 1e-12);
    // The right-hand side is -Jᵀr, so adding Jᵀr must leave only rounding.
    EXPECT_LT((rhs + j.transpose() * r.r).norm(), 1e-12);
}

// Reports a linearised term directly, as a prior in information form does.
struct LinearisedTerm final : solver::OptimizationProblem<double> {
    // There are no residual rows: everything reaches the builder through the callback as
    // ready-made blocks.
    std::int32_t residualSize() const override { return 0; }
    std::int32_t stateSize() const override { return 6; }
    std::int32_t tangentSize() const override { return 6; }
    double evaluate(Eigen::VectorXd &, solver::Callback<double> *callback) override {
        // Without a callback only the cost is wanted, so nothing is reported.
        if (callback) {
            const Eigen::Matrix3d h = Eigen::Matrix3d::Identity() * 2;
            // Lies above the diagonal, at row 0 and column 3, and must be ignored; the block at
            // (3, 3) is the one that is kept.
            callback->addHessianBlock(0, 3, h.data(), 3, 3);
            callback->addHessianBlock(3, 3, h.data(), 3, 3);
            const Eigen::Vector3d g(1, 2, 3);
            callback->addGradientBlock(3, g.data(), 3);
        }
        return cost;
    }
    bool applyStep(const Eigen::VectorXd &, const Eigen::VectorXd &) override { return true; }
    const solver::ProblemOrdering &ordering() const override { return order; }
    solver::ProblemOrdering order;
    // Adjustable so that a test can make the evaluation fail with a negative value.
    double cost = 1;
};

TEST(NormalEquations, LinearisedTermsKeepTheLowerBlockAndTheGradientSign) {
    LinearisedTerm term;
    auto recording = std::make_unique<RecordingMatrix>();
    RecordingMatrix *m = recording.get();
    auto builder = solver::buildSchurNormalEquations<double>(std::move(recording));
    Eigen::VectorXd state;
    builder->evaluateProblem(term, state, true);
    ASSERT_EQ(m->blocks.size(), 1u);
    EXPECT_EQ(m->blocks[0].row, 3);
    EXPECT_EQ(m->blocks[0].col, 3);
    // A gradient block is added to the right-hand side with its sign unchanged, whereas residuals
    // enter as -Jᵀr. A term in information form must therefore supply the sign that b needs.
    EXPECT_EQ(builder->rightHandSide(), (Eigen::VectorXd(6) << 0, 0, 0, 1, 2, 3).finished());
}

TEST(NormalEquations, MarginalizeStopsOnAFailedEvaluation) {
    for (double cost : {-1.0, 1.0}) {
        LinearisedTerm term;
        term.cost = cost;
        auto recording = std::make_unique<RecordingMatrix>();
        RecordingMatrix *m = recording.get();
        auto builder = solver::buildSchurNormalEquations<double>(std::move(recording));
        Eigen::MatrixXd h;
        Eigen::VectorXd b, state;
        // The negative cost must end the call with false before the matrix is asked to
        // marginalise, which the count of ranges confirms.
        EXPECT_EQ(builder->marginalize(term, 0, 3, 0.0, h, b, state), cost > 0);
        EXPECT_EQ(m->ranges, cost > 0 ? 1 : 0);
        // The state has its full size in both cases, so it is filled even when the evaluation
        // fails.
        EXPECT_EQ(state.size(), 6);
    }
}

TEST(NormalEquations, SinglePrecisionBuilderAccumulatesBInFloat) {
    // 1e8 + 1 is 1e8 in float: the float builder's b shows it.
    ScriptedProblem<float> p;
    p.memory = Eigen::VectorXd::Zero(1);
    // Floats near 1e8 are 8 apart, so adding 1 is lost. Sums kept in double would give -100000001
    // instead of the expected -1e8.
    for (float r : {1e8f, 1.0f}) {
        ScriptedProblem<float>::Residual residual;
        residual.r = Eigen::VectorXf::Constant(1, r);
        residual.blocks.push_back(
            {0, Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Ones(1, 1)});
        p.residuals.push_back(residual);
    }
    auto builder = solver::buildSchurNormalEquations<float>();
    Eigen::VectorXd state, rhs;
    Eigen::MatrixXd reduced;
    ASSERT_TRUE(builder->normalEquations(state, rhs, p, reduced));
    EXPECT_EQ(rhs[0], -1e8);
    // Both residuals have a Jacobian of 1, so JᵀJ is 1 + 1 = 2, and small integers like these are
    // exact in float.
    EXPECT_EQ(reduced(0, 0), 2.0);
}

} // namespace
