// A map point's fold step in the Schur solve: its inverted 3 by 3 block
// times each kept column it couples with, for a window's worth of points.
// The solver's small-block product against Eigen's lazy product of the same
// run-time shapes (what it replaced), timed in the same iterations. Reports
// ns per column of both, their ratio (own / Eigen) and heap allocations per
// pass of the own product (goal 0); a pass whose values differ in any bit
// from Eigen's ends the run with an error.

#include "solver/own/nested_block_store.h"
#include "solver/own/small_block_product.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace bench_schur_point_coupling {

namespace {

constexpr int POINTS = 800;
constexpr int KEPT_COLUMNS = 240; // 20 key frames: pose and speed-and-bias
constexpr int COLUMNS_PER_POINT = 24; // four observing key frames' poses

template <class T>
struct Fold {
    std::vector<solver::SmallBlock<T>> inverses;
    solver::MatrixX<T> coupling, ownResult, eigenResult;
    std::vector<std::vector<int>> columns;

    Fold()
        : coupling(3 * POINTS, KEPT_COLUMNS), ownResult(3 * POINTS, KEPT_COLUMNS),
          eigenResult(3 * POINTS, KEPT_COLUMNS) {
        std::mt19937 random(3);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        std::uniform_int_distribution<int> start(0, KEPT_COLUMNS / 6 - 1);
        coupling.setZero();
        ownResult.setZero();
        eigenResult.setZero();
        for (int i = 0; i < POINTS; ++i) {
            Eigen::Matrix<T, 3, 3> a;
            for (int k = 0; k < 9; ++k) a(k) = T(value(random));
            inverses.emplace_back(a * a.transpose() + Eigen::Matrix<T, 3, 3>::Identity());
            std::vector<int> own;
            while (int(own.size()) < COLUMNS_PER_POINT) {
                const int first = 6 * start(random);
                bool taken = false;
                for (int j : own) taken = taken || j == first;
                if (taken) continue;
                for (int j = first; j < first + 6; ++j) {
                    own.push_back(j);
                    for (int r = 0; r < 3; ++r) coupling(3 * i + r, j) = T(value(random));
                }
            }
            columns.push_back(own);
        }
    }

    void ownPass() {
        for (int i = 0; i < POINTS; ++i) {
            for (int j : columns[std::size_t(i)]) {
                solver::multiplySmallBlock(inverses[std::size_t(i)].data(), 3, &coupling(3 * i, j),
                                           &ownResult(3 * i, j));
            }
        }
    }

    void eigenPass() {
        for (int i = 0; i < POINTS; ++i) {
            for (int j : columns[std::size_t(i)]) {
                eigenResult.col(j).segment(3 * i, 3) =
                    inverses[std::size_t(i)].lazyProduct(coupling.col(j).segment(3 * i, 3));
            }
        }
    }
};

template <class T>
void BM_PointCouplingProduct(benchmark::State &state) {
    Fold<T> fold;
    fold.ownPass();
    fold.eigenPass();
    if (std::memcmp(fold.ownResult.data(), fold.eigenResult.data(), sizeof(T) * std::size_t(fold.ownResult.size()))) {
        state.SkipWithError("the small-block product differs from Eigen's");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double ownSeconds = 0, eigenSeconds = 0;
    long allocations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        allocation_counting::start();
        fold.ownPass();
        allocations += allocation_counting::stop();
        benchmark::DoNotOptimize(fold.ownResult.data());
        const auto t1 = Clock::now();
        fold.eigenPass();
        benchmark::DoNotOptimize(fold.eigenResult.data());
        const auto t2 = Clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        eigenSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double perColumn = 1e9 / (double(state.iterations()) * double(POINTS * COLUMNS_PER_POINT));
    state.counters["own_ns/column"] = ownSeconds * perColumn;
    state.counters["eigen_ns/column"] = eigenSeconds * perColumn;
    state.counters["ratio"] = ownSeconds / eigenSeconds;
    state.counters["allocs/pass"] = double(allocations) / double(state.iterations());
}

BENCHMARK(BM_PointCouplingProduct<double>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointCouplingProduct<float>)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_schur_point_coupling
