// The speed-and-bias group of a 20-key-frame window (180 rows, 9-row blocks
// joined to their neighbours) as one marginalisation step uses it: factorise
// the damped block, solve it for the 120 pose columns it couples with (in
// batches of 16) and for one vector. The band factorisation against the
// pivoting dense LDLT it replaces (the reference), in the same iterations,
// both through the solver of the nested block. Counters: microseconds of
// each, their ratio, the largest difference of the solutions relative to
// the largest entry, and heap allocations per step after a warm-up (goal 0).

#include "solver/own/nested_block_store.h"
#include "support/allocation_counting.h"
#include "support/speed_bias_chain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace bench_nested_block_solve {

namespace {

using Solver = solver::NestedBlockStore<double>::Solver;

constexpr int KEY_FRAMES = 20;
constexpr int POSE_COLUMNS = 6 * KEY_FRAMES;

struct Step {
    Eigen::MatrixXd block, coupling;
    Eigen::VectorXd vector;
    std::vector<double> buffer;
    Eigen::MatrixXd solvedCoupling;
    Eigen::VectorXd solvedVector;
};

void runStep(Solver &solver, Step &s) {
    constexpr int W = Solver::SOLVE_BATCH_COLUMNS;
    const int p = int(s.block.rows());
    solver.factorize(s.block, 1e-4);
    for (int first = 0; first < POSE_COLUMNS; first += W) {
        const int w = std::min(W, POSE_COLUMNS - first);
        Eigen::Map<Eigen::MatrixXd> batch(s.buffer.data(), p, w);
        batch = s.coupling.middleCols(first, w);
        solver.solveColumnsInPlace(batch);
        s.solvedCoupling.middleCols(first, w) = batch;
    }
    s.solvedVector = solver.solve(s.vector);
}

double seconds(Solver &solver, Step &s) {
    const auto start = std::chrono::steady_clock::now();
    runStep(solver, s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long allocations(Solver &solver, Step &s) {
    allocation_counting::start();
    runStep(solver, s);
    return allocation_counting::stop();
}

void BM_SpeedBiasBandAgainstDense(benchmark::State &state) {
    Step band, dense;
    band.block = test::speedBiasChain(KEY_FRAMES);
    const int p = int(band.block.rows());
    band.coupling = Eigen::MatrixXd::NullaryExpr(
        p, POSE_COLUMNS, [](Eigen::Index i, Eigen::Index j) { return std::cos(0.3 * double(i) + 1.1 * double(j)); });
    band.vector = Eigen::VectorXd::LinSpaced(p, -1, 1);
    band.buffer.resize(std::size_t(p * Solver::SOLVE_BATCH_COLUMNS));
    band.solvedCoupling.resize(p, POSE_COLUMNS);
    band.solvedVector.resize(p);
    dense = band;
    Solver bandSolver, denseSolver;
    denseSolver.allowBand(false);
    // Warm-up: buffers reach their sizes.
    runStep(bandSolver, band);
    runStep(denseSolver, dense);
    double bandSeconds = 0, denseSeconds = 0;
    for (auto _ : state) {
        bandSeconds += seconds(bandSolver, band);
        denseSeconds += seconds(denseSolver, dense);
    }
    const double n = double(state.iterations());
    state.counters["band_us"] = 1e6 * bandSeconds / n;
    state.counters["dense_us"] = 1e6 * denseSeconds / n;
    state.counters["band_over_dense"] = bandSeconds / denseSeconds;
    state.counters["banded"] = bandSolver.banded() ? 1 : 0;
    state.counters["max_rel_difference"] =
        (band.solvedCoupling - dense.solvedCoupling).cwiseAbs().maxCoeff() / dense.solvedCoupling.cwiseAbs().maxCoeff();
    state.counters["band_allocations"] = double(allocations(bandSolver, band));
    state.counters["dense_allocations"] = double(allocations(denseSolver, dense));
}

BENCHMARK(BM_SpeedBiasBandAgainstDense)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_nested_block_solve
