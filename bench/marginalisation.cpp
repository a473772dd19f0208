// Dense marginalisation and the dense prior it gives, against the plain
// Eigen computations they stand for, timed in the same iterations:
// - marginalising a 20-key-frame window (poses, speed-and-bias blocks, 300
//   stereo map points, inertial factors between neighbours) onto its first
//   11 key frames, a 165-dimensional prior, through the own adapter
//   (evaluation, Schur elimination, reordering), against the Schur
//   complement of the same full normal matrix by a dense Eigen LDLT (goal
//   ≤ 1.0×);
// - evaluating that prior, finalised, as the generic residual of a problem
//   over the 11 key frames (differences, 165 residual rows and their
//   Jacobian rows handed to a callback), against r0 + U·δ and the Jacobian
//   U·blockdiag(∂δ/∂step) formed by Eigen from the same δ.
// Both report the time per call of each side, their ratio and heap
// allocations per call.

#include "solver/marginalisation/marginal_prior_finalisation.h"
#include "solver/own/bundle_adjustment_scene.h"
#include "solver/own/problem_adapter_impl.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <chrono>
#include <vector>

namespace bench_marginalisation {

namespace {

using Clock = std::chrono::steady_clock;
using namespace bundle_adjustment_scene;

constexpr int WINDOW = 20, KEPT = 11, POINTS = 300, SPAN = 4;

// The window stated to an adapter: key frame k's pose and speed-and-bias
// block side by side in the kept part, the kept frames first.
struct Window {
    Scene scene = makeScene(WINDOW, POINTS, SPAN, 0.5, 0.01, 5);
    std::vector<Block> speedBiases = std::vector<Block>(WINDOW, Block(9, 0.0));
    std::unique_ptr<solver::ProblemAdapterWithGetType> adapter;

    Window() {
        odometry::Parameters parameters;
        parameters.slam.huberThreshold = 1e6f;
        // Inertial weights of the order of the visual ones, so that the dense
        // reference is computed on a reasonably conditioned matrix.
        parameters.core.accNoiseStd *= 1000;
        parameters.core.gyroNoiseStd *= 1000;
        adapter = solver::buildProblemAdapter(parameters, 0);
        auto &a = *adapter;
        for (int k = 0; k < WINDOW; ++k) {
            a.addPoseBlock({scene.positions[k].data(), scene.orientations[k].data()});
            a.addSpeedBiasBlock({speedBiases[k].data()}, true);
        }
        for (int c = 0; c < 2; ++c)
            a.addCameraBlock(
                {scene.cameraPositions[c].data(), scene.cameraOrientations[c].data(), nullptr, 0, true, true, true});
        for (Block &p : scene.points) a.addPointBlock({p.data()});
        for (const Observation &o : scene.observations) {
            ResidualBlock::ReprojectionError r;
            r.measurement = {float(o.measurement.x()), float(o.measurement.y())};
            r.weight = {500, 0, 0, 500};
            r.parameterBlocks = {scene.positions[o.frame].data(), scene.orientations[o.frame].data(),
                                 scene.points[o.point].data(), scene.cameraPositions[o.camera].data(),
                                 scene.cameraOrientations[o.camera].data()};
            a.addReprojectionError(r);
        }
        for (int k = 0; k + 1 < WINDOW; ++k) {
            ResidualBlock::ImuFactor imu;
            imu.deltaTime = 0.1f;
            imu.specificForce = {0, 0, 9.81f};
            imu.parameterBlocks = {
                scene.positions[k].data(),     scene.orientations[k].data(),     speedBiases[k].data(),
                scene.positions[k + 1].data(), scene.orientations[k + 1].data(), speedBiases[k + 1].data()};
            a.addImuFactor(imu);
        }
        // The gauge: the first key frame's pose.
        ResidualBlock::PosePrior gauge;
        const Block &p = scene.positions[0], &q = scene.orientations[0];
        gauge.position = {p[0], p[1], p[2]};
        gauge.orientation = {q[0], q[1], q[2], q[3]};
        for (int i = 0; i < 6; ++i) gauge.sqrtInformation[std::size_t(7 * i)] = 100;
        gauge.parameterBlocks = {scene.positions[0].data(), scene.orientations[0].data()};
        a.addPosePrior(gauge);
    }

    std::vector<double *> keptBlocks() {
        std::vector<double *> kept;
        for (int k = 0; k < KEPT; ++k) {
            kept.push_back(scene.positions[k].data());
            kept.push_back(scene.orientations[k].data());
            kept.push_back(speedBiases[k].data());
        }
        return kept;
    }
};

void BM_MarginaliseWindow(benchmark::State &state) {
    Window window;
    const std::vector<double *> kept = window.keptBlocks();
    solver::MarginalPrior prior;
    if (!window.adapter->marginalize(kept, 0.0f, prior)) {
        state.SkipWithError("marginalisation failed");
        return;
    }
    // The reference's operands: the full normal matrix and right-hand side.
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residual;
    window.adapter->evaluateJacobian(&jacobian, &residual, nullptr, nullptr);
    const Eigen::Index n = jacobian.cols(), a = prior.matrix.rows(), e = n - a;
    Eigen::MatrixXd hessian = Eigen::MatrixXd::Zero(n, n);
    hessian.selfadjointView<Eigen::Lower>().rankUpdate(jacobian.transpose());
    hessian.triangularView<Eigen::StrictlyUpper>() = hessian.transpose();
    const Eigen::VectorXd rhs = -jacobian.transpose() * residual;
    jacobian.resize(0, 0);
    Eigen::LDLT<Eigen::MatrixXd> eliminated(e);
    Eigen::MatrixXd solved(e, a), marginal(a, a);
    Eigen::VectorXd solvedRhs(e), marginalRhs(a);
    double ownSeconds = 0, referenceSeconds = 0;
    long allocations = 0, referenceAllocations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        allocation_counting::start();
        benchmark::DoNotOptimize(window.adapter->marginalize(kept, 0.0f, prior));
        allocations += allocation_counting::stop();
        const auto t1 = Clock::now();
        allocation_counting::start();
        eliminated.compute(hessian.bottomRightCorner(e, e));
        solved = eliminated.solve(hessian.bottomLeftCorner(e, a));
        solvedRhs = eliminated.solve(rhs.tail(e));
        marginal.noalias() = hessian.topLeftCorner(a, a) - hessian.bottomLeftCorner(e, a).transpose() * solved;
        marginalRhs.noalias() = rhs.head(a) - hessian.bottomLeftCorner(e, a).transpose() * solvedRhs;
        referenceAllocations += allocation_counting::stop();
        benchmark::DoNotOptimize(marginal.data());
        benchmark::DoNotOptimize(marginalRhs.data());
        const auto t2 = Clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double perCall = 1e3 / double(state.iterations());
    state.counters["own_ms"] = ownSeconds * perCall;
    state.counters["eigen_ldlt_ms"] = referenceSeconds * perCall;
    state.counters["ratio"] = ownSeconds / referenceSeconds;
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
    state.counters["eigen_allocs"] = double(referenceAllocations) / double(state.iterations());
    state.counters["largest_difference"] = (marginal - prior.matrix).cwiseAbs().maxCoeff() / marginal.norm();
}
BENCHMARK(BM_MarginaliseWindow)->Unit(benchmark::kMillisecond);

// Receives the rows and does nothing with them but keep the last value.
class DiscardingCallback final : public solver::Callback<double> {
public:
    void beginResidualBlock(const double *residual, std::int64_t, std::int32_t) override { last = residual[0]; }
    void addJacobianBlock(const solver::JacobianBlockView<double> &block) override { last += block.values[0]; }
    void endResidualBlock() override {}
    void addHessianBlock(std::int32_t, std::int32_t, const double *, std::int64_t, std::int64_t) override {}
    void addGradientBlock(std::int32_t, const double *, std::int64_t) override {}
    double last = 0;
};

void BM_DensePriorEvaluation(benchmark::State &state) {
    Window window;
    solver::MarginalPrior prior;
    if (!window.adapter->marginalize(window.keptBlocks(), 0.0f, prior) || !solver::finalizeMarginalPrior(prior)) {
        state.SkipWithError("marginalisation failed");
        return;
    }
    // The kept blocks, moved a little from the linearisation point.
    std::vector<Block> blocks;
    for (int k = 0; k < KEPT; ++k) {
        blocks.push_back(window.scene.positions[k]);
        blocks.push_back(window.scene.orientations[k]);
        blocks.push_back(window.speedBiases[k]);
        blocks[blocks.size() - 3][0] += 0.01;
        Block &q = blocks[blocks.size() - 2];
        q[2] += 0.01;
        Eigen::Map<Eigen::Vector4d>(q.data()).normalize();
        blocks.back()[1] += 0.02;
    }
    odometry::Parameters parameters;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    std::vector<double *> addresses;
    for (int k = 0; k < KEPT; ++k) {
        adapter->addPoseBlock({blocks[std::size_t(3 * k)].data(), blocks[std::size_t(3 * k + 1)].data()});
        adapter->addSpeedBiasBlock({blocks[std::size_t(3 * k + 2)].data()}, true);
        for (int j = 0; j < 3; ++j) addresses.push_back(blocks[std::size_t(3 * k + j)].data());
    }
    adapter->addGenericResidual(prior, addresses);
    solver::OptimizationProblem<double> &problem = *solver::asDoubleProblem(*adapter);
    Eigen::VectorXd values(problem.stateSize());
    DiscardingCallback callback;
    problem.evaluate(values, &callback); // warm-up: the evaluation's scratch
    // The reference's operands: δ and the orientation blocks' 3 × 3
    // derivatives by the step.
    const Eigen::Index m = prior.matrix.rows();
    Eigen::VectorXd delta = Eigen::VectorXd::Constant(m, 0.01), residual(m);
    std::vector<Eigen::Matrix3d> rotationDerivatives(KEPT, Eigen::Matrix3d::Identity() * 0.99);
    Eigen::MatrixXd jacobian(m, m);
    double ownSeconds = 0, referenceSeconds = 0;
    long allocations = 0, referenceAllocations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        allocation_counting::start();
        benchmark::DoNotOptimize(problem.evaluate(values, &callback));
        allocations += allocation_counting::stop();
        const auto t1 = Clock::now();
        allocation_counting::start();
        residual = prior.vector;
        residual.noalias() += prior.matrix.triangularView<Eigen::Upper>() * delta;
        jacobian = prior.matrix;
        for (int k = 0; k < KEPT; ++k)
            jacobian.middleCols<3>(15 * k + 3) = prior.matrix.middleCols<3>(15 * k + 3) * rotationDerivatives[k];
        referenceAllocations += allocation_counting::stop();
        benchmark::DoNotOptimize(residual.data());
        benchmark::DoNotOptimize(jacobian.data());
        const auto t2 = Clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double perCall = 1e6 / double(state.iterations());
    state.counters["own_us"] = ownSeconds * perCall;
    state.counters["eigen_us"] = referenceSeconds * perCall;
    state.counters["ratio"] = ownSeconds / referenceSeconds;
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
    state.counters["eigen_allocs"] = double(referenceAllocations) / double(state.iterations());
}
BENCHMARK(BM_DensePriorEvaluation)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_marginalisation
