// The own adapter solving a stereo bundle adjustment: against a dense
// Gauss-Newton reference, against ground truth, and its Jacobian against
// finite differences.

#include "solver/own/bundle_adjustment_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace bundle_adjustment_scene;

// With a span of FRAMES every key frame sees every point: 3 frames × 2 cameras × 50 points give
// 300 observations, or 600 residual rows, against 2 free poses × 6 + 50 × 3 = 162 unknowns.
constexpr int FRAMES = 3, POINTS = 50;

// Largest difference between two scenes' current values.
double largestDifference(const Scene &a, const Scene &b) {
    // Metres and quaternion components share one maximum. Quaternions are compared component by
    // component, so q and -q would count as different although they are the same rotation.
    double d = 0;
    auto compare = [&](const std::vector<Block> &x, const std::vector<Block> &y) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            for (std::size_t j = 0; j < x[i].size(); ++j) d = std::max(d, std::abs(x[i][j] - y[i][j]));
        }
    };
    // The loops take their bounds from the first scene, so both scenes must have the same number
    // of frames and points.
    compare(a.positions, b.positions);
    compare(a.orientations, b.orientations);
    compare(a.points, b.points);
    return d;
}

double distanceToTruth(const Scene &s) {
    // restart() overwrites the current values, so it runs on a copy and the scene being measured
    // keeps its solved values.
    Scene truth = s;
    truth.restart();
    return largestDifference(s, truth);
}

// Plain Gauss-Newton on the dense Jacobian that the adapter reports.
void denseGaussNewton(solver::ProblemAdapterWithGetType &adapter, int iterations) {
    // The adapter must have been built in double precision. The vector is only sized here;
    // evaluate() fills it with the current block values.
    solver::OptimizationProblem<double> &problem = *solver::asDoubleProblem(adapter);
    Eigen::MatrixXd j;
    Eigen::VectorXd r, state(problem.stateSize());
    for (int i = 0; i < iterations; ++i) {
        adapter.evaluateJacobian(&j, &r, nullptr, nullptr);
        // The step minimises ½|r + J·step|² through the normal equations, with no damping and no
        // step control. It therefore needs JᵀJ to be invertible and a start close enough to the
        // optimum.
        const Eigen::VectorXd step = (j.transpose() * j).ldlt().solve(-j.transpose() * r);
        // The current values must be read into the state in each round, because applyStep() moves
        // the blocks from the state it is given, not from where they stand.
        problem.evaluate(state, nullptr);
        problem.applyStep(state, step);
    }
}

TEST(BundleAdjustment, SolvesToTheDenseGaussNewtonOptimum) {
    Scene own = makeScene(FRAMES, POINTS, FRAMES, 0.5, 0.05, 21);
    // Copied before anything is solved, so both solvers start from the same perturbed values and
    // see the same measurements. Each adapter works on its own scene's blocks in place, so each
    // scene must outlive its adapter.
    Scene reference = own;
    auto adapter = stateScene(own, false);
    EXPECT_EQ(adapter->solve(50, -1.0), 0);
    auto referenceAdapter = stateScene(reference, false);
    denseGaussNewton(*referenceAdapter, 8);
    EXPECT_LT(largestDifference(own, reference), 1e-8);
    EXPECT_LT(distanceToTruth(own), 0.2); // noisy, but near the truth

    // Single precision reaches the same optimum to float accuracy.
    Scene single = makeScene(FRAMES, POINTS, FRAMES, 0.5, 0.05, 21);
    // The same arguments and seed rebuild the same starting scene; only the solver's precision
    // differs, so the double-precision reference still applies.
    auto singleAdapter = stateScene(single, true);
    EXPECT_EQ(singleAdapter->solve(50, -1.0), 0);
    EXPECT_LT(largestDifference(single, reference), 1e-3);
}

TEST(BundleAdjustment, ReturnsToTheNoiseFreeOptimum) {
    Scene s = makeScene(FRAMES, POINTS, FRAMES, 0.0, 0.05, 22);
    const double start = distanceToTruth(s);
    auto adapter = stateScene(s, false);
    EXPECT_EQ(adapter->solve(50, -1.0), 0);
    // Measurements are stored in float: the optimum sits within their rounding.
    EXPECT_LT(distanceToTruth(s), 1e-4);
    // Guards the check above: a scene that started at the truth would pass it without any solving.
    EXPECT_GT(start, 0.01);
}

TEST(BundleAdjustment, IterationLimitsAndEmptyProblems) {
    Scene s = makeScene(FRAMES, POINTS, FRAMES, 0.5, 0.05, 23);
    auto adapter = stateScene(s, false);
    EXPECT_EQ(adapter->solve(0, -1.0), 2); // no step is a failure
    // makeScene() is deterministic for a given seed, so a second call yields the starting values
    // again. The difference must be exactly zero, since a solve without steps may not touch the
    // blocks.
    const double before = largestDifference(s, makeScene(FRAMES, POINTS, FRAMES, 0.5, 0.05, 23));
    EXPECT_EQ(before, 0.0);
    // Every block constant: nothing to solve.
    Scene fixed = makeScene(2, 3, 2, 0.5, 0.05, 24);
    odometry::Parameters parameters;
    auto constant = solver::buildProblemAdapter(parameters, 0);
    for (std::size_t k = 0; k < 2; ++k)
        constant->addPoseBlock({fixed.positions[k].data(), fixed.orientations[k].data(), true, true});
    for (int c = 0; c < 2; ++c)
        constant->addCameraBlock(
            {fixed.cameraPositions[c].data(), fixed.cameraOrientations[c].data(), nullptr, 0, true, true, true});
    for (Block &p : fixed.points) constant->addPointBlock({p.data(), true});
    // One residual over constant blocks is still stated, so the problem has a cost but no
    // unknowns; the expected status is 1, distinct from the 2 of a failed solve.
    ResidualBlock::ReprojectionError r;
    r.parameterBlocks = {fixed.positions[0].data(), fixed.orientations[0].data(), fixed.points[0].data(),
                         fixed.cameraPositions[0].data(), fixed.cameraOrientations[0].data()};
    constant->addReprojectionError(r);
    EXPECT_EQ(constant->solve(10, -1.0), 1);
}

TEST(BundleAdjustment, JacobianMatchesFiniteDifferences) {
    Scene s = makeScene(FRAMES, 8, FRAMES, 0.5, 0.05, 25);
    auto adapter = stateScene(s, false);
    solver::OptimizationProblem<double> &problem = *solver::asDoubleProblem(*adapter);
    Eigen::MatrixXd j;
    Eigen::VectorXd r0;
    const double cost = adapter->evaluateJacobian(&j, &r0, nullptr, nullptr);
    EXPECT_NEAR(cost, 0.5 * r0.squaredNorm(), 1e-9 * cost);
    // Fatal checks, because the code below indexes by these sizes. Here there are 3 × 2 × 8 × 2 =
    // 96 rows and 2 × 6 + 8 × 3 = 36 columns.
    ASSERT_EQ(j.rows(), problem.residualSize());
    ASSERT_EQ(j.cols(), problem.tangentSize());
    Eigen::VectorXd state(problem.stateSize()), plus, minus;
    // Records the base point once; every perturbed evaluation below starts from it.
    problem.evaluate(state, nullptr);
    const double h = 1e-6;
    Eigen::MatrixXd numeric(j.rows(), j.cols());
    for (int c = 0; c < j.cols(); ++c) {
        Eigen::VectorXd step = Eigen::VectorXd::Zero(j.cols());
        step[c] = h;
        problem.applyStep(state, step);
        adapter->evaluateJacobian(nullptr, &plus, nullptr, nullptr);
        // Starts again from the unchanged base state, so this lands at -h and not back at the
        // base. The two residuals lie 2h apart, hence the divisor below.
        problem.applyStep(state, -step);
        adapter->evaluateJacobian(nullptr, &minus, nullptr, nullptr);
        numeric.col(c) = (plus - minus) / (2 * h);
    }
    // The blocks still hold the last -h perturbation. A zero step writes the base values back, so
    // that the Hessian and gradient below belong to the same point as j and r0.
    problem.applyStep(state, Eigen::VectorXd::Zero(j.cols()));
    EXPECT_LT((numeric - j).norm(), 1e-5 * j.norm());

    // The Hessian output is the reduced matrix of the kept variables, the
    // gradient output b = -Jᵀr.
    Eigen::MatrixXd reduced;
    Eigen::VectorXd b;
    adapter->evaluateJacobian(nullptr, nullptr, &reduced, &b);
    EXPECT_LT((b + j.transpose() * r0).norm(), 1e-9 * (1 + b.norm()));
    // Poses come before points in the tangent vector, so the first 2 × 6 = 12 columns are kept and
    // the remaining 24, three for each of 8 points, are eliminated.
    const int k = 12, e = int(j.cols()) - k; // two free poses are kept
    const Eigen::MatrixXd h2 = j.transpose() * j;
    // The Schur complement of the point block: H_kk - H_ke · H_ee⁻¹ · H_ek. The gradient checked
    // above, in contrast, covers all 36 variables.
    const Eigen::MatrixXd expected =
        h2.topLeftCorner(k, k) -
        h2.topRightCorner(k, e) * h2.bottomRightCorner(e, e).ldlt().solve(h2.bottomLeftCorner(e, k));
    ASSERT_EQ(reduced.rows(), k);
    EXPECT_LT((reduced - expected).norm(), 1e-6 * expected.norm());
}

} // namespace
