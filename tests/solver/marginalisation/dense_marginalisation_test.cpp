// The own adapter turning a problem into a dense prior: against the Schur
// complement of the full dense normal equations, through the prior's use in
// a later problem, and on the caller errors it refuses.

#include "parameters/parameters.h"
#include "solver/marginalisation/dense_marginalisation.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"
#include "solver/own/bundle_adjustment_scene.h"
#include "solver/own/mixed_problem.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <random>
#include <string>

namespace {

using Blocks = solver::ProblemAdapter::ResidualBlock;

struct MarginalSystem {
    Eigen::MatrixXd hessian;
    Eigen::VectorXd rhs;
};

// The Schur complement of the full damped normal equations onto the leading
// `a` tangent coordinates, from the dense Jacobian the adapter reports.
MarginalSystem denseSchurMarginal(solver::ProblemAdapterWithGetType &adapter, int a, double damping) {
    Eigen::MatrixXd j;
    Eigen::VectorXd r;
    adapter.evaluateJacobian(&j, &r, nullptr, nullptr);
    Eigen::MatrixXd h = j.transpose() * j;
    h.diagonal() *= 1 + damping;
    const Eigen::VectorXd b = -j.transpose() * r;
    const int e = int(h.rows()) - a;
    const Eigen::LDLT<Eigen::MatrixXd> eliminated(h.bottomRightCorner(e, e));
    MarginalSystem m;
    m.hessian = h.topLeftCorner(a, a) - h.topRightCorner(a, e) * eliminated.solve(h.bottomLeftCorner(e, a));
    m.rhs = b.head(a) - h.topRightCorner(a, e) * eliminated.solve(b.tail(e));
    return m;
}

double marginalDifference(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) { return (a - b).norm() / b.norm(); }

std::string marginalisationWarning(solver::ProblemAdapterWithGetType &adapter, std::vector<double *> kept, bool &result,
                                   solver::MarginalPrior &prior) {
    testing::internal::CaptureStderr();
    result = adapter.marginalize(std::move(kept), 0.0f, prior);
    return testing::internal::GetCapturedStderr();
}

// Every residual type, the speed-and-bias group and map points eliminated.
// The inertial weights make this system's condition number about 1e13, which
// bounds the agreement of any two ways of computing it.
TEST(DenseMarginalisation, MatchesTheDenseSchurComplementOfAMixedProblem) {
    for (const float damping : {0.0f, 0.5f}) {
        SCOPED_TRACE(damping);
        mixed_problem::MixedProblem m(false, 7);
        auto &frames = m.frames;
        solver::MarginalPrior prior;
        // Both poses: tangent 0-11, the whole kept part.
        ASSERT_TRUE(m.adapter->marginalize({frames[0].data(), frames[1].data(), frames[3].data(), frames[4].data()},
                                           damping, prior));
        EXPECT_EQ(prior.form, 0);
        ASSERT_EQ(prior.matrix.rows(), 12);
        ASSERT_EQ(prior.matrix.cols(), 12);
        ASSERT_EQ(prior.vector.size(), 12);
        ASSERT_EQ(prior.linearizationPoint.size(), 14);
        const MarginalSystem reference = denseSchurMarginal(*m.adapter, 12, damping);
        EXPECT_LT(marginalDifference(prior.matrix, reference.hessian), 1e-6);
        EXPECT_LT(marginalDifference(prior.vector, reference.rhs), 1e-6);
        // The first pose alone: the second is eliminated as well.
        ASSERT_TRUE(m.adapter->marginalize({frames[0].data(), frames[1].data()}, damping, prior));
        const MarginalSystem first = denseSchurMarginal(*m.adapter, 6, damping);
        EXPECT_LT(marginalDifference(prior.matrix, first.hessian), 1e-4);
        EXPECT_LT(marginalDifference(prior.vector, first.rhs), 1e-4);
    }
}

TEST(DenseMarginalisation, KeepingOnePoseGivesItsValuesAsLinearisationPoint) {
    mixed_problem::MixedProblem m(false, 8);
    auto &frames = m.frames;
    const std::vector<double> before = frames[1];
    solver::MarginalPrior prior;
    ASSERT_TRUE(m.adapter->marginalize({frames[0].data(), frames[1].data()}, 0.0f, prior));
    EXPECT_EQ(prior.matrix.rows(), 6);
    EXPECT_EQ(prior.matrix.cols(), 6);
    EXPECT_EQ(prior.vector.size(), 6);
    ASSERT_EQ(prior.linearizationPoint.size(), 7);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(prior.linearizationPoint[i], frames[0][std::size_t(i)]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(prior.linearizationPoint[3 + i], frames[1][std::size_t(i)]);
    // The problem is left as it was, and can be evaluated and solved on.
    EXPECT_EQ(frames[1], before);
    EXPECT_GE(m.adapter->residualBlockCost(1), 0.0);
    EXPECT_NE(m.adapter->solve(5, -1.0), 2);
}

TEST(DenseMarginalisation, OutputFollowsTheCallersBlockOrder) {
    mixed_problem::MixedProblem m(false, 9);
    double *position = m.frames[0].data(), *orientation = m.frames[1].data();
    solver::MarginalPrior inOrder, swapped;
    ASSERT_TRUE(m.adapter->marginalize({position, orientation}, 0.0f, inOrder));
    ASSERT_TRUE(m.adapter->marginalize({orientation, position}, 0.0f, swapped));
    // Output rows and columns 0-2 are the orientation's, tangent 3-5.
    Eigen::PermutationMatrix<6> swap;
    swap.indices() << 3, 4, 5, 0, 1, 2;
    EXPECT_EQ(Eigen::MatrixXd(swapped.matrix), Eigen::MatrixXd(swap * inOrder.matrix * swap.transpose()));
    EXPECT_EQ(Eigen::VectorXd(swapped.vector), Eigen::VectorXd(swap * inOrder.vector));
    EXPECT_EQ(Eigen::VectorXd(swapped.linearizationPoint.head<4>()),
              Eigen::VectorXd(inOrder.linearizationPoint.tail<4>()));
    EXPECT_EQ(Eigen::VectorXd(swapped.linearizationPoint.tail<3>()),
              Eigen::VectorXd(inOrder.linearizationPoint.head<3>()));
}

TEST(DenseMarginalisation, ProblemOfConstantBlocksIsEmpty) {
    odometry::Parameters parameters;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    double point[3] = {1, 2, 3};
    adapter->addPointBlock({point, true});
    Blocks::PositionPrior positionPrior;
    positionPrior.parameterBlocks = {point};
    adapter->addPositionPrior(positionPrior);
    solver::MarginalPrior prior;
    for (const std::vector<double *> &kept : {std::vector<double *>{}, std::vector<double *>{point}}) {
        bool result = true;
        EXPECT_EQ(marginalisationWarning(*adapter, kept, result, prior), "Orvanta WARN: unexpected empty problem\n");
        EXPECT_FALSE(result);
    }
}

TEST(DenseMarginalisation, CoefficientAbove1e20IsRefused) {
    odometry::Parameters parameters;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    double position[3] = {0, 0, 0}, orientation[4] = {0, 0, 0, 1};
    adapter->addPoseBlock({position, orientation, false, true});
    Blocks::PositionPrior positionPrior;
    const float weight = 1099511627776.0f; // 2^40: the information is 2^80
    positionPrior.sqrtInformation = {weight, 0, 0, 0, weight, 0, 0, 0, weight};
    positionPrior.parameterBlocks = {position};
    adapter->addPositionPrior(positionPrior);
    solver::MarginalPrior prior;
    bool result = true;
    EXPECT_EQ(marginalisationWarning(*adapter, {position}, result, prior),
              "Orvanta WARN: marginalization failed numerically with large coefficients (1.20893e+24 > 1e+20)\n");
    EXPECT_FALSE(result);
}

// Kept lists that would make a prior over the wrong coordinates.
TEST(DenseMarginalisation, KeptBlocksMustBeTheLeadingFreeBlocks) {
    mixed_problem::MixedProblem m(false, 10);
    auto &f = m.frames;
    double unregistered[3] = {};
    const std::vector<std::pair<const char *, std::vector<double *>>> cases = {
        {"never registered", {f[0].data(), f[1].data(), unregistered}},
        {"held constant", {m.cameraPosition.data()}},
        {"not leading", {f[3].data(), f[4].data()}},
        {"a gap", {f[0].data(), f[3].data()}},
        {"listed twice", {f[0].data(), f[0].data()}},
        {"beyond the kept part", {f[0].data(), f[1].data(), f[3].data(), f[4].data(), f[2].data()}},
        {"a map point", {f[0].data(), f[1].data(), f[3].data(), f[4].data(), m.points[0].data()}},
    };
    for (const auto &[name, kept] : cases) {
        SCOPED_TRACE(name);
        solver::MarginalPrior prior;
        bool result = true;
        EXPECT_EQ(marginalisationWarning(*m.adapter, kept, result, prior),
                  "Orvanta WARN: kept blocks of a marginalization must be the leading free blocks\n");
        EXPECT_FALSE(result);
    }
}

// A linear least-squares problem: positions of two poses kept (orientations
// constant), two speed-and-bias blocks and a point eliminated, coupled by a
// dense square-root prior.
struct LinearMarginalProblem {
    double p1[3] = {0.1, -0.2, 0.3}, q1[4] = {0, 0, 0, 1}, p2[3] = {1, 0.5, -0.4}, q2[4] = {0, 0, 0, 1};
    double s1[9] = {}, s2[9] = {}, point[3] = {2, 1, 5};
    solver::MarginalPrior coupling;
    Blocks::PositionPrior pointPrior, extra;

    LinearMarginalProblem() {
        std::mt19937 engine(3);
        std::uniform_real_distribution<double> uniform(-1, 1);
        const int n = 24; // p1, p2, s1, s2
        coupling.form = 1;
        coupling.matrix = Eigen::MatrixXd::Zero(n, n);
        for (int c = 0; c < n; ++c) {
            coupling.matrix(c, c) = 1.5 + 0.5 * uniform(engine);
            for (int r = 0; r < c; ++r) coupling.matrix(r, c) = 0.4 * uniform(engine);
        }
        coupling.vector = Eigen::VectorXd::NullaryExpr(n, [&] { return uniform(engine); });
        coupling.linearizationPoint = Eigen::VectorXd::NullaryExpr(n, [&] { return uniform(engine); });
        for (double &v : s1) v = 0.3 * uniform(engine);
        pointPrior.sqrtInformation = {2, 0.5, 0, 0, 3, 0, 0, 0, 1};
        pointPrior.position = {1, 1, 4};
        pointPrior.parameterBlocks = {point};
        // A term on a kept block only, in both problems: it keeps the optimum
        // cost well above the solver's convergence threshold.
        extra.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        extra.position = {3, -3, 2};
    }

    std::unique_ptr<solver::ProblemAdapterWithGetType> full(bool withExtra, bool singlePrecision = false) {
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = singlePrecision;
        auto a = solver::buildProblemAdapter(parameters, 0);
        a->addPoseBlock({p1, q1, false, true});
        a->addPoseBlock({p2, q2, false, true});
        a->addSpeedBiasBlock({s1}, false);
        a->addSpeedBiasBlock({s2}, false);
        a->addPointBlock({point});
        a->beginGroup(); // the speed-and-bias blocks are coupled among themselves
        a->addGenericResidual(coupling, {p1, p2, s1, s2});
        a->addPositionPrior(pointPrior);
        if (withExtra) addExtra(*a, p1);
        return a;
    }

    void addExtra(solver::ProblemAdapter &a, double *position) {
        Blocks::PositionPrior e = extra;
        e.parameterBlocks = {position};
        a.addPositionPrior(e);
    }
};

TEST(DenseMarginalisation, PriorReproducesTheFullLinearSolve) {
    LinearMarginalProblem linear;
    solver::MarginalPrior prior;
    {
        auto adapter = linear.full(false);
        ASSERT_TRUE(adapter->marginalize({linear.p1, linear.p2}, 0.0f, prior));
        const MarginalSystem reference = denseSchurMarginal(*adapter, 6, 0);
        EXPECT_LT(marginalDifference(prior.matrix, reference.hessian), 1e-12);
        EXPECT_LT(marginalDifference(prior.vector, reference.rhs), 1e-12);
    }
    ASSERT_TRUE(solver::finalizeMarginalPrior(prior));
    {
        // Single precision, to its accuracy.
        auto single = linear.full(false, true);
        solver::MarginalPrior singlePrior;
        ASSERT_TRUE(single->marginalize({linear.p1, linear.p2}, 0.0f, singlePrior));
        const MarginalSystem reference = denseSchurMarginal(*single, 6, 0);
        EXPECT_LT(marginalDifference(singlePrior.matrix, reference.hessian), 1e-5);
        EXPECT_LT(marginalDifference(singlePrior.vector, reference.rhs), 1e-5);
    }

    // Only the kept blocks, from the values the prior was formed at.
    double p1[3], p2[3], q1[4] = {0, 0, 0, 1}, q2[4] = {0, 0, 0, 1};
    std::copy(linear.p1, linear.p1 + 3, p1);
    std::copy(linear.p2, linear.p2 + 3, p2);
    odometry::Parameters parameters;
    auto reduced = solver::buildProblemAdapter(parameters, 0);
    reduced->addPoseBlock({p1, q1, false, true});
    reduced->addPoseBlock({p2, q2, false, true});
    reduced->addGenericResidual(prior, {p1, p2});
    reduced->refresh();
    EXPECT_NEAR(reduced->residualBlockCost(1), 0.5 * prior.vector.squaredNorm(), 1e-12);
    linear.addExtra(*reduced, p1);
    EXPECT_NE(reduced->solve(100, -1.0), 2);

    auto full = linear.full(true);
    EXPECT_NE(full->solve(100, -1.0), 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(p1[i], linear.p1[i], 1e-9);
        EXPECT_NEAR(p2[i], linear.p2[i], 1e-9);
    }
}

TEST(DenseMarginalisation, BundleAdjustmentPriorHasItsMinimumAtTheOptimum) {
    using namespace bundle_adjustment_scene;
    Scene scene = makeScene(5, 40, 3, 0.5, 0.02, 31);
    auto adapter = stateScene(scene, false);
    ASSERT_EQ(adapter->solve(50, -1.0), 0);
    // Key frames 1 and 2 (frame 0 is the constant gauge): tangent 0-11.
    solver::MarginalPrior prior;
    ASSERT_TRUE(adapter->marginalize({scene.positions[1].data(), scene.orientations[1].data(),
                                      scene.positions[2].data(), scene.orientations[2].data()},
                                     0.0f, prior));
    const MarginalSystem reference = denseSchurMarginal(*adapter, 12, 0);
    EXPECT_LT(marginalDifference(prior.matrix, reference.hessian), 1e-9);
    ASSERT_TRUE(solver::finalizeMarginalPrior(prior));
    // The prior's own minimum, δ = -U⁻¹r0, lies at the full optimum.
    const Eigen::VectorXd minimum = -prior.matrix.triangularView<Eigen::Upper>().solve(prior.vector);
    EXPECT_LT(minimum.lpNorm<Eigen::Infinity>(), 1e-9);

    // A problem of the kept blocks alone, started away from the optimum,
    // returns to it, as far as the solver goes: it stops once the cost is
    // below 1e-6, a few micrometres here.
    std::vector<Block> kept = {scene.positions[1], scene.orientations[1], scene.positions[2], scene.orientations[2]};
    kept[0][0] += 0.01;
    kept[2][1] -= 0.02;
    kept[3] = {0.01, -0.02, 0.005, 1};
    Eigen::Map<Eigen::Vector4d>(kept[3].data()).normalize();
    odometry::Parameters parameters;
    auto reduced = solver::buildProblemAdapter(parameters, 0);
    reduced->addPoseBlock({kept[0].data(), kept[1].data()});
    reduced->addPoseBlock({kept[2].data(), kept[3].data()});
    reduced->addGenericResidual(prior, {kept[0].data(), kept[1].data(), kept[2].data(), kept[3].data()});
    EXPECT_NE(reduced->solve(50, -1.0), 2);
    const std::vector<Block> optimum = {scene.positions[1], scene.orientations[1], scene.positions[2],
                                        scene.orientations[2]};
    for (std::size_t b = 0; b < kept.size(); ++b) {
        for (std::size_t i = 0; i < kept[b].size(); ++i) EXPECT_NEAR(kept[b][i], optimum[b][i], 2e-5);
    }
}

} // namespace
