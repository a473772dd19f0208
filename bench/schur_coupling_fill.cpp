// Filing a window's Jacobian products into the Schur system's coupling E
// (map-point rows by key-frame columns) and shaping its solved copy, from
// solve to solve, as the point count changes between them: the system's own
// path (storage that only grows, zeroed where the last fill wrote, 3 by 3
// blocks added at a fixed size) against what it replaced (plain matrices
// reallocated, and E zeroed whole, whenever the shape changed; blocks added
// at run-time shapes), timed in the same iterations. Reports ns per filed block of both, their ratio
// (own / replaced) and heap allocations per fill of each; a fill whose E
// differs in any coefficient between the two ends the run with an error.

#include "solver/own/block_add.h"
#include "solver/own/grow_only_matrix.h"
#include "solver/own/nested_block_store.h"
#include "solver/own/schur_matrix.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <new>
#include <random>
#include <vector>

namespace bench_schur_coupling_fill {

namespace {

constexpr int KEY_FRAMES = 20;
constexpr int POSE = 6; // position and orientation, three columns each
constexpr int KEPT = KEY_FRAMES * POSE;
constexpr int OBSERVERS = 4; // key frames that see a point
constexpr int FILLS = 16; // solves per pass, each with its own point count

struct Fill {
    int points = 0;
    // Per point: the first column of each observing key frame's pose.
    std::vector<int> columns;
};

struct Window {
    std::vector<Fill> fills;
    std::vector<double> values; // one 3 by 3 block's coefficients per filing
    std::size_t blocks = 0; // filed per pass

    Window() {
        std::mt19937 random(5);
        std::uniform_int_distribution<int> points(700, 900), keyFrame(0, KEY_FRAMES - 1);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (int f = 0; f < FILLS; ++f) {
            Fill fill;
            fill.points = points(random);
            for (int i = 0; i < fill.points; ++i) {
                std::vector<int> seen;
                while (int(seen.size()) < OBSERVERS) {
                    const int k = keyFrame(random);
                    bool taken = false;
                    for (int s : seen) taken = taken || s == k;
                    if (!taken) seen.push_back(k);
                }
                for (int k : seen) fill.columns.push_back(POSE * k);
            }
            blocks += std::size_t(fill.points * OBSERVERS * 2);
            fills.push_back(fill);
        }
        values.resize(9 * 64);
        for (double &v : values) v = value(random);
    }

    const double *block(std::size_t n) const { return values.data() + 9 * (n % 64); }
};

struct Write {
    int row, col;
};

// The system's own path (its resize, setZero and addBlock for E and the
// solved copy).
struct OwnCoupling {
    solver::GrowOnlyMatrix<double> storage, solvedStorage;
    solver::GrowOnlyMatrix<double>::View coupling{nullptr, 0, 0, Eigen::OuterStride<>(1)};
    std::vector<Write> writes;

    void resize(int rows, int cols) {
        solvedStorage.reshape(rows, cols);
        benchmark::DoNotOptimize(solvedStorage.view().data());
        if (storage.reshape(rows, cols)) writes.clear();
        new (&coupling) solver::GrowOnlyMatrix<double>::View(storage.view());
    }
    void setZero() {
        for (const Write &w : writes) storage.zeroBlock(w.row, w.col, 3, 3);
        writes.clear();
    }
    void add(int row, int col, const solver::BlockView<double> &m) {
        solver::addBlockInto(coupling, row, col, m);
        writes.push_back({row, col});
    }
};

// What it replaced: a shape change reallocates both and zeroes all of E;
// the same shape zeroes the last fill's writes.
struct ReplacedCoupling {
    solver::MatrixX<double> coupling, solved;
    std::vector<Write> writes;
    bool shapeChanged = true;

    void resize(int rows, int cols) {
        solved.resize(rows, cols);
        benchmark::DoNotOptimize(solved.data());
        if (coupling.rows() != rows || coupling.cols() != cols) shapeChanged = true;
        coupling.resize(rows, cols);
    }
    void setZero() {
        if (shapeChanged) {
            coupling.setZero();
            shapeChanged = false;
        } else {
            for (const Write &w : writes) coupling.block(w.row, w.col, 3, 3).setZero();
        }
        writes.clear();
    }
    void add(int row, int col, const solver::BlockView<double> &m) {
        coupling.block(row, col, m.rows(), m.cols()) += m;
        writes.push_back({row, col});
    }
};

// One solve's filing: each point's position and orientation blocks with each
// of its observers.
template <class Add>
void fileCoupling(const Window &window, const Fill &fill, Add &&add) {
    std::size_t n = 0;
    for (int i = 0; i < fill.points; ++i) {
        for (int o = 0; o < OBSERVERS; ++o) {
            const int column = fill.columns[std::size_t(i * OBSERVERS + o)];
            for (int half = 0; half < 2; ++half) {
                add(3 * i, column + 3 * half, solver::BlockView<double>(window.block(n++), 3, 3));
            }
        }
    }
}

void BM_SchurCouplingFill(benchmark::State &state) {
    const Window window;
    OwnCoupling own;
    ReplacedCoupling replaced;
    const auto fillInto = [&](auto &coupling, const Fill &fill) {
        coupling.resize(3 * fill.points, KEPT);
        coupling.setZero();
        fileCoupling(window, fill,
                     [&](int row, int col, const solver::BlockView<double> &m) { coupling.add(row, col, m); });
    };
    const auto ownFill = [&](const Fill &fill) { fillInto(own, fill); };
    const auto replacedFill = [&](const Fill &fill) { fillInto(replaced, fill); };
    for (const Fill &fill : window.fills) {
        ownFill(fill);
        replacedFill(fill);
        if (own.coupling != replaced.coupling) {
            state.SkipWithError("the coupling differs from the replaced path's");
            return;
        }
    }
    using Clock = std::chrono::steady_clock;
    double ownSeconds = 0, replacedSeconds = 0;
    long ownAllocations = 0, replacedAllocations = 0;
    for (auto _ : state) {
        for (const Fill &fill : window.fills) {
            const auto t0 = Clock::now();
            allocation_counting::start();
            ownFill(fill);
            ownAllocations += allocation_counting::stop();
            benchmark::DoNotOptimize(own.coupling.data());
            const auto t1 = Clock::now();
            allocation_counting::start();
            replacedFill(fill);
            replacedAllocations += allocation_counting::stop();
            benchmark::DoNotOptimize(replaced.coupling.data());
            const auto t2 = Clock::now();
            ownSeconds += std::chrono::duration<double>(t1 - t0).count();
            replacedSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    const double fills = double(state.iterations()) * FILLS;
    const double perBlock = 1e9 / (double(state.iterations()) * double(window.blocks));
    state.counters["own_ns/block"] = ownSeconds * perBlock;
    state.counters["replaced_ns/block"] = replacedSeconds * perBlock;
    state.counters["ratio"] = ownSeconds / replacedSeconds;
    state.counters["own_allocs/fill"] = double(ownAllocations) / fills;
    state.counters["replaced_allocs/fill"] = double(replacedAllocations) / fills;
}

BENCHMARK(BM_SchurCouplingFill)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_schur_coupling_fill
