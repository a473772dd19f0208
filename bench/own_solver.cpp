// The own Levenberg-Marquardt solver (Schur complement, float and double)
// against Ceres on the same problems, solved from the same starting values
// in the same benchmark iterations:
//   window: 20 key frames, stereo, about 400 map points, speed-and-bias
//           blocks and inertial factors;
//   ba:     bundle adjustment, 20 key frames and 600 map points;
//   large:  200 key frames and 10,000 map points (reported only).
// Ceres states the same terms through small cost functions over the same
// evaluation code, with EigenQuaternionManifold on every orientation, the
// same Huber threshold on the reprojections, one thread and tightened
// tolerances, once with SPARSE_SCHUR (Eigen sparse) and once with
// DENSE_SCHUR. Every final state is evaluated by the own double-precision
// evaluator. Counters: milliseconds per solve, iterations, own time over the
// faster Ceres solver (goal <= 1.0 in double on window and ba), final cost
// over Ceres' (goal 1 within 1e-6) and heap allocations per own iteration
// after a warm-up solve (goal 0).

#include "aft/solver/bundle_adjustment_scene.h"
#include "slam/records/noise_parameters.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <chrono>
#include <memory>

namespace {

using namespace bundle_adjustment_scene;

constexpr float HUBER_THRESHOLD = 1.5f; // pixels

struct Problem {
    Scene scene;
    std::vector<Block> speedBiases; // empty: no inertial part
    std::vector<ResidualBlock::ImuFactor> imuFactors;
};

// A problem's parameter values, to restart every solver from the same point.
struct Values {
    std::vector<Block> positions, orientations, points, speedBiases;
};
Values valuesOf(const Problem &p) { return {p.scene.positions, p.scene.orientations, p.scene.points, p.speedBiases}; }
void restore(Problem &p, const Values &v) {
    // Element-wise, so the registered addresses stay valid.
    auto copy = [](std::vector<Block> &to, const std::vector<Block> &from) {
        for (std::size_t i = 0; i < to.size(); ++i) std::copy(from[i].begin(), from[i].end(), to[i].begin());
    };
    copy(p.scene.positions, v.positions);
    copy(p.scene.orientations, v.orientations);
    copy(p.scene.points, v.points);
    copy(p.speedBiases, v.speedBiases);
}

Problem makeProblem(int frames, int points, int span, bool inertial) {
    Problem p{makeScene(frames, points, span, 0.5, 0.03, 31), {}, {}};
    if (!inertial) return p;
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> uniform(-0.1, 0.1);
    for (int k = 0; k < frames; ++k) {
        Block s(9);
        for (double &v : s) v = uniform(engine);
        p.speedBiases.push_back(s);
    }
    for (int k = 0; k + 1 < frames; ++k) {
        ResidualBlock::ImuFactor f;
        f.deltaTime = 0.1f;
        f.angularRate = {0.01f, -0.02f, 0.0f};
        f.specificForce = {0.0f, 0.0f, 9.81f};
        f.parameterBlocks = {
            p.scene.positions[k].data(),     p.scene.orientations[k].data(),     p.speedBiases[k].data(),
            p.scene.positions[k + 1].data(), p.scene.orientations[k + 1].data(), p.speedBiases[k + 1].data()};
        p.imuFactors.push_back(f);
    }
    return p;
}

std::unique_ptr<aft::ProblemAdapterWithGetType> stateOwn(Problem &p, bool singlePrecision) {
    if (p.speedBiases.empty()) return stateScene(p.scene, singlePrecision, HUBER_THRESHOLD);
    // Speed-and-bias blocks are registered before the first residual block.
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    parameters.slam.huberThreshold = HUBER_THRESHOLD;
    auto adapter = aft::buildProblemAdapter(parameters, 0);
    Scene &s = p.scene;
    for (std::size_t k = 0; k < s.positions.size(); ++k)
        adapter->addPoseBlock({s.positions[k].data(), s.orientations[k].data(), k == 0, k == 0});
    for (int c = 0; c < 2; ++c)
        adapter->addCameraBlock(
            {s.cameraPositions[c].data(), s.cameraOrientations[c].data(), nullptr, 0, true, true, true});
    for (Block &b : p.speedBiases) adapter->addSpeedBiasBlock({b.data()}, false);
    for (Block &b : s.points) adapter->addPointBlock({b.data()});
    for (const Observation &o : s.observations) {
        ResidualBlock::ReprojectionError r;
        r.measurement = {float(o.measurement.x()), float(o.measurement.y())};
        r.weight = {float(s.pixelWeight), 0, 0, float(s.pixelWeight)};
        r.parameterBlocks = {s.positions[o.frame].data(), s.orientations[o.frame].data(), s.points[o.point].data(),
                             s.cameraPositions[o.camera].data(), s.cameraOrientations[o.camera].data()};
        adapter->addReprojectionError(r);
    }
    adapter->beginGroup(); // the speed-and-bias blocks form the nested group
    for (const auto &f : p.imuFactors) adapter->addImuFactor(f);
    return adapter;
}

// The own double-precision cost of the current values.
double ownCost(Problem &p) {
    auto adapter = stateOwn(p, false);
    adapter->refresh();
    return adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
}

class CeresReprojection final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4> {
public:
    explicit CeresReprojection(const ResidualBlock::ReprojectionError &r) : term(r) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return term.evaluate<double>(parameters, residuals, jacobians);
    }

private:
    ResidualBlock::ReprojectionError term;
};

class CeresImuFactor final : public ceres::SizedCostFunction<15, 3, 4, 9, 3, 4, 9> {
public:
    CeresImuFactor(const ResidualBlock::ImuFactor &f, const slam::NoiseParameters &noise) : term(f), noise(noise) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return term.evaluate<double>(noise, parameters, residuals, jacobians);
    }

private:
    ResidualBlock::ImuFactor term;
    slam::NoiseParameters noise;
};

struct CeresRun {
    double seconds = 0;
    int iterations = 0;
};

CeresRun solveWithCeres(Problem &p, ceres::LinearSolverType type) {
    ceres::Problem::Options options;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    ceres::EigenQuaternionManifold quaternion;
    Scene &s = p.scene;
    const slam::NoiseParameters noise{odometry::Parameters()};
    for (const Observation &o : s.observations) {
        ResidualBlock::ReprojectionError r;
        r.measurement = {float(o.measurement.x()), float(o.measurement.y())};
        r.weight = {float(s.pixelWeight), 0, 0, float(s.pixelWeight)};
        problem.AddResidualBlock(new CeresReprojection(r), new ceres::HuberLoss(HUBER_THRESHOLD),
                                 s.positions[o.frame].data(), s.orientations[o.frame].data(), s.points[o.point].data(),
                                 s.cameraPositions[o.camera].data(), s.cameraOrientations[o.camera].data());
    }
    for (const auto &f : p.imuFactors) {
        problem.AddResidualBlock(new CeresImuFactor(f, noise), nullptr, f.parameterBlocks[0], f.parameterBlocks[1],
                                 f.parameterBlocks[2], f.parameterBlocks[3], f.parameterBlocks[4],
                                 f.parameterBlocks[5]);
    }
    for (Block &q : s.orientations) problem.SetManifold(q.data(), &quaternion);
    for (int c = 0; c < 2; ++c) {
        problem.SetManifold(s.cameraOrientations[c].data(), &quaternion);
        problem.SetParameterBlockConstant(s.cameraPositions[c].data());
        problem.SetParameterBlockConstant(s.cameraOrientations[c].data());
    }
    problem.SetParameterBlockConstant(s.positions[0].data());
    problem.SetParameterBlockConstant(s.orientations[0].data());

    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = type;
    solverOptions.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    solverOptions.num_threads = 1;
    solverOptions.max_num_iterations = 100;
    solverOptions.function_tolerance = 1e-12;
    solverOptions.gradient_tolerance = 1e-14;
    solverOptions.parameter_tolerance = 1e-12;
    solverOptions.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    const auto start = std::chrono::steady_clock::now();
    ceres::Solve(solverOptions, &problem, &summary);
    CeresRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.iterations = int(summary.iterations.size()) - 1;
    return run;
}

struct OwnRun {
    double seconds = 0;
    int iterations = 0;
    double allocationsPerIteration = -1;
};

OwnRun solveWithOwn(aft::ProblemAdapterWithGetType &adapter, int maxIterations) {
    OwnRun run;
    allocation_counting::start();
    const auto start = std::chrono::steady_clock::now();
    adapter.solve(maxIterations, -1.0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long allocations = allocation_counting::stop();
    run.iterations = adapter.lastSolveStats().iterations;
    if (allocations >= 0 && run.iterations > 0) run.allocationsPerIteration = double(allocations) / run.iterations;
    return run;
}

void BM_OwnSolverAgainstCeres(benchmark::State &state, int frames, int points, int span, bool inertial,
                              bool withDenseSchur, int maxIterations) {
    Problem p = makeProblem(frames, points, span, inertial);
    const Values start = valuesOf(p);
    auto ownDouble = stateOwn(p, false);
    auto ownFloat = stateOwn(p, true);
    // Warm-up: the own solvers' buffers reach their sizes.
    ownDouble->solve(maxIterations, -1.0);
    restore(p, start);
    ownFloat->solve(maxIterations, -1.0);
    restore(p, start);

    OwnRun d, f;
    CeresRun sparse, dense;
    double costDouble = 0, costFloat = 0, costSparse = 0, costDense = 0;
    for (auto _ : state) {
        restore(p, start);
        d = solveWithOwn(*ownDouble, maxIterations);
        state.PauseTiming();
        costDouble = ownCost(p);
        restore(p, start);
        state.ResumeTiming();
        f = solveWithOwn(*ownFloat, maxIterations);
        state.PauseTiming();
        costFloat = ownCost(p);
        restore(p, start);
        state.ResumeTiming();
        sparse = solveWithCeres(p, ceres::SPARSE_SCHUR);
        state.PauseTiming();
        costSparse = ownCost(p);
        restore(p, start);
        state.ResumeTiming();
        if (withDenseSchur) {
            dense = solveWithCeres(p, ceres::DENSE_SCHUR);
            state.PauseTiming();
            costDense = ownCost(p);
            state.ResumeTiming();
        }
    }
    const double fastest = withDenseSchur ? std::min(sparse.seconds, dense.seconds) : sparse.seconds;
    const double bestCeresCost = withDenseSchur ? std::min(costSparse, costDense) : costSparse;
    state.counters["own_double_ms"] = 1e3 * d.seconds;
    state.counters["own_float_ms"] = 1e3 * f.seconds;
    state.counters["ceres_sparse_ms"] = 1e3 * sparse.seconds;
    if (withDenseSchur) state.counters["ceres_dense_ms"] = 1e3 * dense.seconds;
    state.counters["own_double_iterations"] = d.iterations;
    state.counters["own_float_iterations"] = f.iterations;
    state.counters["ceres_sparse_iterations"] = sparse.iterations;
    if (withDenseSchur) state.counters["ceres_dense_iterations"] = dense.iterations;
    state.counters["time_double_over_ceres"] = d.seconds / fastest;
    state.counters["time_float_over_ceres"] = f.seconds / fastest;
    // Relative differences of the final costs (goal: within 1e-6).
    state.counters["cost_double_rel_diff"] = costDouble / bestCeresCost - 1;
    state.counters["cost_float_rel_diff"] = costFloat / bestCeresCost - 1;
    state.counters["allocations_per_iteration_double"] = d.allocationsPerIteration;
    state.counters["allocations_per_iteration_float"] = f.allocationsPerIteration;
    state.counters["final_cost"] = bestCeresCost;
}

// The last argument is the own solver's iteration limit, as its callers pass
// one: the smallest that reaches Ceres' final cost.
BENCHMARK_CAPTURE(BM_OwnSolverAgainstCeres, window, 20, 400, 7, true, true, 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OwnSolverAgainstCeres, ba, 20, 600, 7, false, true, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OwnSolverAgainstCeres, large, 200, 10000, 7, false, false, 10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
