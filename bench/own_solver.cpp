// The own Levenberg-Marquardt solver (Schur complement, float and double)
// against Ceres on the same problems, stated once through
// solver::ProblemAdapter and built as the Ceres adapter (type 1) and as the
// own adapter (type 2), solved from the same starting values in the same
// benchmark iterations:
//   window: 20 key frames, stereo, about 400 map points, speed-and-bias
//           blocks and inertial factors;
//   ba:     bundle adjustment, 20 key frames and 600 map points;
//   large:  200 key frames and 10,000 map points (reported only).
// The Ceres adapter runs as SLAM runs it: its own options, dense Schur for
// bundle adjustment, Eigen's sparse Cholesky with inertial blocks. Every
// final state is evaluated by the own double-precision evaluator. Counters:
// milliseconds per solve, iterations, own time over Ceres' (goal <= 1.0 in
// double on window and ba), final cost over Ceres' (goal 1 within 1e-6) and
// heap allocations per own iteration after a warm-up solve (goal 0).

#include "solver/ceres/ceres_problem_adapter.h"
#include "solver/own/bundle_adjustment_scene.h"
#include "solver/records/noise_parameters.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace bench_own_solver {

namespace {

using namespace bundle_adjustment_scene;

constexpr float HUBER_THRESHOLD = 1.5f; // pixels
constexpr int CERES_ITERATIONS = 100;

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

// The problem stated to an adapter of the requested type (1 Ceres, 2 own).
solver::ProblemAdapter::Instance stateProblem(Problem &p, int type, bool singlePrecision) {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    parameters.slam.huberThreshold = HUBER_THRESHOLD;
    solver::ProblemAdapter::Instance instance = solver::ProblemAdapter::build(parameters, type);
    solver::ProblemAdapter &adapter = *instance.adapter;
    Scene &s = p.scene;
    // Speed-and-bias blocks are registered before the first residual block.
    for (std::size_t k = 0; k < s.positions.size(); ++k)
        adapter.addPoseBlock({s.positions[k].data(), s.orientations[k].data(), k == 0, k == 0});
    for (int c = 0; c < 2; ++c)
        adapter.addCameraBlock(
            {s.cameraPositions[c].data(), s.cameraOrientations[c].data(), nullptr, 0, true, true, true});
    for (Block &b : p.speedBiases) adapter.addSpeedBiasBlock({b.data()}, false);
    for (Block &b : s.points) adapter.addPointBlock({b.data()});
    for (const Observation &o : s.observations) {
        ResidualBlock::ReprojectionError r;
        r.measurement = {float(o.measurement.x()), float(o.measurement.y())};
        r.weight = {float(s.pixelWeight), 0, 0, float(s.pixelWeight)};
        r.parameterBlocks = {s.positions[o.frame].data(), s.orientations[o.frame].data(), s.points[o.point].data(),
                             s.cameraPositions[o.camera].data(), s.cameraOrientations[o.camera].data()};
        adapter.addReprojectionError(r);
    }
    adapter.beginGroup(); // the speed-and-bias blocks form the own solver's nested group
    for (const auto &f : p.imuFactors) adapter.addImuFactor(f);
    return instance;
}

solver::ProblemAdapterWithGetType &own(solver::ProblemAdapter::Instance &instance) {
    return dynamic_cast<solver::ProblemAdapterWithGetType &>(*instance.adapter);
}

// The own double-precision cost of the current values.
double ownCost(Problem &p) {
    auto instance = stateProblem(p, 2, false);
    instance.adapter->refresh();
    return instance.adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
}

struct CeresRun {
    double seconds = 0;
    int iterations = 0;
};

CeresRun solveWithCeres(solver::ProblemAdapter::Instance &instance, int maxIterations) {
    auto &adapter = dynamic_cast<solver::CeresProblemAdapter &>(*instance.adapter);
    const auto start = std::chrono::steady_clock::now();
    adapter.solve(maxIterations, -1.0);
    CeresRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.iterations = adapter.lastSolveReport().iterations - 1;
    return run;
}

struct OwnRun {
    double seconds = 0;
    int iterations = 0;
    double allocationsPerIteration = -1;
};

OwnRun solveWithOwn(solver::ProblemAdapterWithGetType &adapter, int maxIterations) {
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
                              int maxIterations) {
    Problem p = makeProblem(frames, points, span, inertial);
    const Values start = valuesOf(p);
    auto ownDouble = stateProblem(p, 2, false);
    auto ownFloat = stateProblem(p, 2, true);
    auto ceres = stateProblem(p, 1, false);
    // Warm-up: the solvers' buffers reach their sizes.
    own(ownDouble).solve(maxIterations, -1.0);
    restore(p, start);
    own(ownFloat).solve(maxIterations, -1.0);
    restore(p, start);

    OwnRun d, f;
    CeresRun c;
    double costDouble = 0, costFloat = 0, costCeres = 0;
    for (auto _ : state) {
        restore(p, start);
        d = solveWithOwn(own(ownDouble), maxIterations);
        state.PauseTiming();
        costDouble = ownCost(p);
        restore(p, start);
        state.ResumeTiming();
        f = solveWithOwn(own(ownFloat), maxIterations);
        state.PauseTiming();
        costFloat = ownCost(p);
        restore(p, start);
        state.ResumeTiming();
        // Ceres until its own tolerances stop it.
        c = solveWithCeres(ceres, CERES_ITERATIONS);
        state.PauseTiming();
        costCeres = ownCost(p);
        state.ResumeTiming();
    }
    state.counters["own_double_ms"] = 1e3 * d.seconds;
    state.counters["own_float_ms"] = 1e3 * f.seconds;
    state.counters["ceres_ms"] = 1e3 * c.seconds;
    state.counters["ceres_dense_schur"] =
        dynamic_cast<solver::CeresProblemAdapter &>(*ceres.adapter).lastSolveReport().denseSchur;
    state.counters["own_double_iterations"] = d.iterations;
    state.counters["own_float_iterations"] = f.iterations;
    state.counters["ceres_iterations"] = c.iterations;
    state.counters["time_double_over_ceres"] = d.seconds / c.seconds;
    state.counters["time_float_over_ceres"] = f.seconds / c.seconds;
    // Relative differences of the final costs (goal: within 1e-6).
    state.counters["cost_double_rel_diff"] = costDouble / costCeres - 1;
    state.counters["cost_float_rel_diff"] = costFloat / costCeres - 1;
    state.counters["allocations_per_iteration_double"] = d.allocationsPerIteration;
    state.counters["allocations_per_iteration_float"] = f.allocationsPerIteration;
    state.counters["final_cost"] = costCeres;
}

// The last argument is the own solver's iteration limit, as its callers pass
// one: the smallest that reaches Ceres' final cost.
BENCHMARK_CAPTURE(BM_OwnSolverAgainstCeres, window, 20, 400, 7, true, 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OwnSolverAgainstCeres, ba, 20, 600, 7, false, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OwnSolverAgainstCeres, large, 200, 10000, 7, false, 10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

} // namespace bench_own_solver
