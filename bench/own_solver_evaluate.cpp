// One evaluation of a 20-key-frame stereo window with all Jacobians through
// the sliding-window solver's problem (into a callback that drops everything),
// against bare calls of the same term functions with the same Jacobian
// requests (the reference), timed in the same iterations. Reports ns per
// residual block of both, their ratio (goal ≤ 1.3) and heap allocations per
// evaluation (goal 0).

#include "solver/own/problem_adapter_impl.h"
#include "solver/terms/term_fixtures.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace bench_own_solver_evaluate {

namespace {

using namespace term_fixtures;

// Receives what the evaluation emits without storing or copying it. Marking the residual and
// Jacobian pointers as used keeps the compiler from treating the results as dead, and the empty
// Hessian and gradient handlers add only the call itself.
template <class T>
class NoOpCallback : public solver::Callback<T> {
public:
    void beginResidualBlock(const T *r, std::int64_t, std::int32_t) override { benchmark::DoNotOptimize(r); }
    void addJacobianBlock(const solver::JacobianBlockView<T> &b) override { benchmark::DoNotOptimize(b.values); }
    void endResidualBlock() override {}
    void addHessianBlock(std::int32_t, std::int32_t, const T *, std::int64_t, std::int64_t) override {}
    void addGradientBlock(std::int32_t, const T *, std::int64_t) override {}
};

constexpr int KEY_FRAMES = 20;
constexpr int POINTS = 600;
constexpr int VIEWS_PER_POINT = 7; // key frames, each seen by both cameras

// Owns the parameter values, keeps a copy of every factor and states the same factors to the
// adapter, so evaluate and bareTerms work on identical inputs. The factors point into the blocks
// held here, so the block lists must not change once the constructor has filled them.
struct Window {
    std::vector<Block> positions, orientations, speedBiases, points;
    Block cameraPositions[2] = {{0.05, 0, 0}, {-0.05, 0, 0}};
    Block cameraOrientations[2] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    std::vector<ResidualBlock::ReprojectionError> reprojections;
    std::vector<ResidualBlock::ImuFactor> imuFactors;
    // Declared after the blocks whose addresses it is given, so it is destroyed before them.
    std::unique_ptr<solver::ProblemAdapterWithGetType> adapter;
    // Used by bareTerms alone. It comes from default parameters, and the adapter's parameters
    // differ from the defaults only in the precision flag.
    solver::NoiseParameters noise{odometry::Parameters()};

    explicit Window(bool singlePrecision) {
        // The fixed seed gives the double and float benchmarks the same window, since no draw
        // depends on the precision.
        Random random(5);
        for (int k = 0; k < KEY_FRAMES; ++k) {
            positions.push_back({0.1 * k, 0.02 * k, 0});
            orientations.push_back(blockOf(random.near(Eigen::Quaterniond::Identity(), 0.05)));
            speedBiases.push_back(vectorBlock(random.vector(9, 0.1)));
        }
        for (int i = 0; i < POINTS; ++i) {
            points.push_back({random.uniform(-3, 3), random.uniform(-2, 2), random.uniform(4, 10)});
        }
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = singlePrecision;
        adapter = solver::buildProblemAdapter(parameters, 0);
        // Parameter blocks are registered before the residual blocks that refer to them. Key frame
        // 0 is the one pose with its flags set; bareTerms repeats this choice by leaving out that
        // pose's Jacobians.
        for (int k = 0; k < KEY_FRAMES; ++k) {
            adapter->addPoseBlock({positions[k].data(), orientations[k].data(), k == 0, k == 0});
        }
        for (int c = 0; c < 2; ++c) {
            adapter->addCameraBlock(
                {cameraPositions[c].data(), cameraOrientations[c].data(), nullptr, 0, true, true, true});
        }
        for (Block &s : speedBiases) adapter->addSpeedBiasBlock({s.data()}, false);
        for (Block &p : points) adapter->addPointBlock({p.data()});
        for (int i = 0; i < POINTS; ++i) {
            // Spreads the starting key frames over 0 to 13, so that a run of 7 ends at 19 at the
            // latest: point 13 is seen by key frames 13 to 19, and point 14 starts again at 0.
            // VIEWS_PER_POINT must not exceed KEY_FRAMES, or the modulus is no longer positive.
            const int first = i % (KEY_FRAMES - VIEWS_PER_POINT + 1);
            for (int k = first; k < first + VIEWS_PER_POINT; ++k) {
                for (int c = 0; c < 2; ++c) {
                    ResidualBlock::ReprojectionError r;
                    r.measurement = {float(random.uniform(-0.3, 0.3)), float(random.uniform(-0.3, 0.3))};
                    r.parameterBlocks = {positions[k].data(), orientations[k].data(), points[i].data(),
                                         cameraPositions[c].data(), cameraOrientations[c].data()};
                    reprojections.push_back(r);
                    adapter->addReprojectionError(r);
                }
            }
        }
        // Links neighbouring key frames, which gives 19 factors for 20 key frames.
        for (int k = 0; k + 1 < KEY_FRAMES; ++k) {
            ResidualBlock::ImuFactor f;
            f.deltaTime = 0.1f;
            f.specificForce = {0, 0, 9.81f};
            f.parameterBlocks = {positions[k].data(),     orientations[k].data(),     speedBiases[k].data(),
                                 positions[k + 1].data(), orientations[k + 1].data(), speedBiases[k + 1].data()};
            imuFactors.push_back(f);
            adapter->addImuFactor(f);
        }
    }

    // Divisor for both per-block times: 600 points * 7 key frames * 2 cameras + 19 inertial
    // factors = 8,419.
    std::size_t blocks() const { return reprojections.size() + imuFactors.size(); }

    // The reference: each term evaluated once with the Jacobians the solver
    // asks for (none for the constant blocks).
    template <class T>
    void bareTerms() const {
        T residual[15];
        // Scratch space that each term overwrites, as the values are never read back. The largest
        // use is by the inertial factors: three slots of 15 * 9 values, 405 of the 480.
        T jacobianStore[15 * 32];
        for (std::size_t i = 0; i < reprojections.size(); ++i) {
            const auto &r = reprojections[i];
            const double *values[5] = {r.parameterBlocks[0], r.parameterBlocks[1], r.parameterBlocks[2],
                                       r.parameterBlocks[3], r.parameterBlocks[4]};
            // Recognises key frame 0 by the address of its position block. It applies to 86 of the
            // 8,400 reprojections: 43 points start at key frame 0, each seen there by two cameras.
            const bool fixed = r.parameterBlocks[0] == positions[0].data();
            // The offsets 0, 6 and 14 keep the position, orientation and point Jacobians from
            // overlapping.
            T *jacobians[5] = {fixed ? nullptr : jacobianStore, fixed ? nullptr : jacobianStore + 6, jacobianStore + 14,
                               nullptr, nullptr};
            r.template evaluate<T>(values, residual, jacobians);
            benchmark::DoNotOptimize(residual);
            benchmark::DoNotOptimize(jacobianStore);
        }
        for (const auto &f : imuFactors) {
            const double *values[6];
            T *jacobians[6];
            for (int b = 0; b < 6; ++b) {
                values[b] = f.parameterBlocks[b];
                // Blocks b and b + 3 are the same kind of block in the two key frames and share a
                // slot, so the second overwrites the first.
                jacobians[b] = jacobianStore + 15 * 9 * (b % 3);
            }
            // Only the first factor matches. Key frame 0 is never the later one of a pair, so
            // entries 3 and 4 need no such test.
            if (f.parameterBlocks[0] == positions[0].data()) jacobians[0] = jacobians[1] = nullptr;
            f.template evaluate<T>(noise, values, residual, jacobians);
            benchmark::DoNotOptimize(residual);
        }
    }
};

// The adapter must have been built with the precision of T, because the result is dereferenced
// unchecked. The branch has to be if constexpr, since the two problems have different types and
// only one fits the return type.
template <class T>
solver::OptimizationProblem<T> &problemOf(solver::ProblemAdapterWithGetType &adapter) {
    if constexpr (std::is_same<T, float>::value) {
        return *solver::asFloatProblem(adapter);
    } else {
        return *solver::asDoubleProblem(adapter);
    }
}

template <class T>
void BM_OwnSolverEvaluate(benchmark::State &state) {
    Window window(std::is_same<T, float>::value);
    auto &problem = problemOf<T>(*window.adapter);
    Eigen::VectorXd x(problem.stateSize());
    NoOpCallback<T> callback;
    // Lets first-use allocations happen before counting starts.
    problem.evaluate(x, &callback); // warm-up
    using Clock = std::chrono::steady_clock;
    double ownSeconds = 0, bareSeconds = 0;
    long allocations = 0;
    // Both halves run in every iteration, so the benchmark's own Time column covers their sum; the
    // separate figures come from the three clock readings.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        allocation_counting::start();
        benchmark::DoNotOptimize(problem.evaluate(x, &callback));
        allocations += allocation_counting::stop();
        const auto t1 = Clock::now();
        window.bareTerms<T>();
        const auto t2 = Clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // Turns total seconds into nanoseconds per block and iteration: 0.1 s over 10 iterations of
    // 8,419 blocks is about 1,188 ns.
    const double perBlock = 1e9 / (double(state.iterations()) * double(window.blocks()));
    state.counters["blocks"] = double(window.blocks());
    state.counters["own_ns/block"] = ownSeconds * perBlock;
    state.counters["bare_ns/block"] = bareSeconds * perBlock;
    state.counters["ratio"] = ownSeconds / bareSeconds;
    state.counters["allocs/eval"] = double(allocations) / double(state.iterations());
}

BENCHMARK(BM_OwnSolverEvaluate<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnSolverEvaluate<float>)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_own_solver_evaluate
