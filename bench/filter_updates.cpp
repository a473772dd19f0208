// The filter's outlier test and non-linear measurement update for measurement
// sizes m and Jacobian widths k, in standard and Joseph form, against the
// textbook update written with a full-width Jacobian and an explicit inverse;
// the visual update's test-then-update of one track against the plain
// Eigen formulas of the same two steps; and a visual track's test and update
// with its Jacobian in factored form against the same with the plain one.

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_jacobian_factors.h"
#include "parameters/parameters.h"

#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <memory>

namespace bench_filter_updates {

namespace {

struct Measurement {
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    Eigen::VectorXd measured;
};

Measurement measurement(int m, int k) {
    std::srand(7);
    return {Eigen::MatrixXd::Random(m, k), Eigen::VectorXd::Zero(m), 1e-3 * Eigen::VectorXd::Random(m)};
}

constexpr double SIGMA = 1.0; // loose enough that repeated updates keep P well conditioned

// Default layout: N = 160.
std::unique_ptr<odometry::EKF> filterFor(bool joseph, odometry::Parameters &p) {
    p.core.ekfUpdateVariant = joseph;
    return odometry::EKF::build(p);
}

void countAllocations(benchmark::State &state, long calls, long allocations) {
    state.counters["allocs/call"] = calls ? double(allocations) / calls : 0.0;
}

// Arguments: m, k, Joseph form (0/1; the test does not depend on it).
void BM_MeasurementTest(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = filterFor(state.range(2) != 0, p);
    const Measurement z = measurement(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    filter->measurementTest(z.H, z.predicted, z.measured, SIGMA, -1); // work matrices take their shape
    long calls = 0;
    allocation_counting::start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter->measurementTest(z.H, z.predicted, z.measured, SIGMA, -1));
        ++calls;
    }
    countAllocations(state, calls, allocation_counting::stop());
}

void BM_MeasurementUpdate(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = filterFor(state.range(2) != 0, p);
    const Measurement z = measurement(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    filter->measurementUpdate(z.H, z.predicted, z.measured, SIGMA);
    long calls = 0;
    allocation_counting::start();
    for (auto _ : state) {
        filter->measurementUpdate(z.H, z.predicted, z.measured, SIGMA);
        ++calls;
    }
    countAllocations(state, calls, allocation_counting::stop());
}

const std::vector<std::vector<int64_t>> GRID = {{2, 20, 42, 200}, {20, 80, 160}, {0, 1}};
BENCHMARK(BM_MeasurementTest)->ArgsProduct({GRID[0], GRID[1], {0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasurementUpdate)->ArgsProduct(GRID)->Unit(benchmark::kMicrosecond);

// The visual update's pattern: a measurement of a track seen from some of
// the trail poses (Jacobian zero over the others), tested with the gate noise
// and then applied with the update noise. Arguments: rows m, poses seen.
Measurement trackMeasurement(int m, int poses, int n) {
    std::srand(11);
    const int trail = (n - 20) / 7;
    // Poses spread over the trail, the oldest one last; core columns dense.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, n);
    H.leftCols(10) = Eigen::MatrixXd::Random(m, 10);
    int width = 10;
    for (int i = 0; i < poses; ++i) {
        const int pose = poses == 1 ? 0 : i * (trail - 1) / (poses - 1);
        const int at = n - 7 * (trail - pose);
        H.middleCols(at, 7) = Eigen::MatrixXd::Random(m, 7);
        width = std::max(width, at + 7);
    }
    return {H.leftCols(width), Eigen::VectorXd::Zero(m), 1e-4 * Eigen::VectorXd::Random(m)};
}

constexpr double GATE_SIGMA = 0.05;
constexpr double UPDATE_SIGMA = 0.01;

void BM_TestThenUpdate(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = odometry::EKF::build(p);
    const Measurement z =
        trackMeasurement(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), filter->stateSize());
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    filter->measurementTest(z.H, z.predicted, z.measured, GATE_SIGMA, -1);
    filter->measurementUpdate(z.H, z.predicted, z.measured, UPDATE_SIGMA);
    long calls = 0;
    long allocations = 0;
    for (auto _ : state) {
        // Each pair starts from the same filter, so that every one does the
        // same work.
        state.PauseTiming();
        filter->setState(x);
        filter->setCovariance(P);
        state.ResumeTiming();
        allocation_counting::start();
        benchmark::DoNotOptimize(filter->measurementTest(z.H, z.predicted, z.measured, GATE_SIGMA, -1));
        filter->measurementUpdate(z.H, z.predicted, z.measured, UPDATE_SIGMA);
        allocations += allocation_counting::stop();
        ++calls;
    }
    countAllocations(state, calls, allocations);
}

// Reference: the plain Eigen formulas of the same test and update, with the
// narrow Jacobian and one LDLT per step: H P, S = H P Hᵀ + R, the statistic,
// then K = (S⁻¹ H P)ᵀ, x += K ν, P −= K H P.
void BM_TestThenUpdateReference(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = odometry::EKF::build(p);
    const int n = filter->stateSize();
    const Measurement z = trackMeasurement(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), n);
    const Eigen::Index m = z.H.rows(), k = z.H.cols();
    const double s = p.core.covarianceScale * p.core.covarianceScale;
    const Eigen::MatrixXd P0 = filter->covarianceCopy();
    Eigen::MatrixXd P = P0;
    Eigen::VectorXd x = filter->stateRef();
    const Eigen::VectorXd r = z.measured - z.predicted;
    for (auto _ : state) {
        state.PauseTiming();
        P = P0;
        state.ResumeTiming();
        const Eigen::MatrixXd gateHP = z.H * P.topRows(k);
        const Eigen::LDLT<Eigen::MatrixXd> gate(gateHP.leftCols(k) * z.H.transpose() +
                                                Eigen::MatrixXd::Identity(m, m) * GATE_SIGMA * GATE_SIGMA * s);
        benchmark::DoNotOptimize(s * r.dot(gate.solve(r)));
        const Eigen::MatrixXd HP = z.H * P.topRows(k);
        const Eigen::LDLT<Eigen::MatrixXd> update(HP.leftCols(k) * z.H.transpose() +
                                                  Eigen::MatrixXd::Identity(m, m) * UPDATE_SIGMA * UPDATE_SIGMA * s);
        const Eigen::MatrixXd K = update.solve(HP).transpose();
        x += K * r;
        P.noalias() -= K * HP;
        benchmark::DoNotOptimize(P.data());
    }
}

// Rows 2 per pose seen; 4, 10 and all 20 poses of the default trail.
BENCHMARK(BM_TestThenUpdate)->Args({8, 4})->Args({20, 10})->Args({40, 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestThenUpdateReference)->Args({8, 4})->Args({20, 10})->Args({40, 20})->Unit(benchmark::kMicrosecond);

// Reference: test and update from the dense formulas over the whole state,
// K = P H̄ᵀ (H̄ P H̄ᵀ + R)⁻¹, P ← P − K H̄ P.
void BM_DenseUpdateReference(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = odometry::EKF::build(p);
    const int n = filter->stateSize();
    const int m = static_cast<int>(state.range(0));
    const Measurement z = measurement(m, static_cast<int>(state.range(1)));
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, n);
    H.leftCols(z.H.cols()) = z.H;
    Eigen::MatrixXd P = filter->covarianceCopy();
    Eigen::VectorXd x = filter->stateRef();
    const double s = p.core.covarianceScale * p.core.covarianceScale;
    const Eigen::MatrixXd R = Eigen::MatrixXd::Identity(m, m) * SIGMA * SIGMA * s;
    for (auto _ : state) {
        const Eigen::MatrixXd HP = H * P;
        const Eigen::MatrixXd Sinv = (HP * H.transpose() + R).inverse();
        const Eigen::VectorXd r = z.measured - z.predicted;
        benchmark::DoNotOptimize(s * r.dot(Sinv * r));
        const Eigen::MatrixXd K = HP.transpose() * Sinv;
        x += K * r;
        P -= K * HP;
        benchmark::DoNotOptimize(P.data());
    }
}
BENCHMARK(BM_DenseUpdateReference)->ArgsProduct({GRID[0], GRID[1]})->Unit(benchmark::kMicrosecond);

// A visual track as the projection Jacobian gives it: per observation two
// rows with a 2 x 7 block at its trail pose and a time-shift entry, plus the
// projection's derivative by the point (U, m x 3) times the point's by every
// observing pose and the time shift (V). Poses spread over the trail, one
// camera or two at each. Arguments: poses seen, cameras per pose.
struct FactoredTrack {
    odometry::EKFJacobianFactors factors;
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    Eigen::VectorXd measured;
};

FactoredTrack factoredTrack(const odometry::EKFStateIndex &index, int poses, int cameras) {
    std::srand(13);
    FactoredTrack track;
    const int trail = index.camPoseCount;
    const Eigen::Index m = 2 * poses * cameras;
    // The i-th pose seen, spread evenly over the trail.
    const auto trailPose = [&](int i) { return poses == 1 ? 0 : i * (trail - 1) / (poses - 1); };
    Eigen::Index width = index.sft + 1;
    for (int i = 0; i < poses; ++i) width = std::max<Eigen::Index>(width, index.positionIndex(trailPose(i)) + 7);
    odometry::EKFJacobianFactors &f = track.factors;
    f.reset(m, width, 3);
    f.U() = Eigen::MatrixXd::Random(m, 3);
    f.V().col(index.sft) = Eigen::Vector3d::Random();
    for (int i = 0; i < poses; ++i) {
        const int pose = trailPose(i);
        f.V().middleCols(index.positionIndex(pose), 7) = Eigen::MatrixXd::Random(3, 7);
        for (int c = 0; c < cameras; ++c) {
            const Eigen::Index row = 2 * (i * cameras + c);
            f.addBlock(row, index.positionIndex(pose), 2, 7) = Eigen::MatrixXd::Random(2, 7);
            f.addBlock(row, index.sft, 2, 1) = Eigen::Vector2d::Random();
        }
    }
    track.H = f.dense();
    track.predicted = Eigen::VectorXd::Zero(m);
    track.measured = 1e-4 * Eigen::VectorXd::Random(m);
    return track;
}

// Arguments: poses, cameras, factored (0/1). The gate alone: what a rejected
// track costs, and the larger share of an accepted one.
void BM_VisualTrackGate(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = odometry::EKF::build(p);
    const FactoredTrack z =
        factoredTrack(filter->stateIndex(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const bool factored = state.range(2) != 0;
    const auto test = [&] {
        return factored ? filter->factoredMeasurementTest(z.factors, z.H, z.predicted, z.measured, GATE_SIGMA, -1)
                        : filter->measurementTest(z.H, z.predicted, z.measured, GATE_SIGMA, -1);
    };
    test();
    long calls = 0;
    allocation_counting::start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(test());
        ++calls;
    }
    countAllocations(state, calls, allocation_counting::stop());
    state.counters["rows"] = double(z.H.rows());
}

// The test, then the update that reuses its products.
void BM_VisualTrackTestThenUpdate(benchmark::State &state) {
    odometry::Parameters p;
    const auto filter = odometry::EKF::build(p);
    const FactoredTrack z =
        factoredTrack(filter->stateIndex(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const bool factored = state.range(2) != 0;
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    const auto step = [&] {
        if (factored) {
            filter->factoredMeasurementTest(z.factors, z.H, z.predicted, z.measured, GATE_SIGMA, -1);
            filter->factoredMeasurementUpdate(z.factors, z.H, z.predicted, z.measured, UPDATE_SIGMA);
        } else {
            filter->measurementTest(z.H, z.predicted, z.measured, GATE_SIGMA, -1);
            filter->measurementUpdate(z.H, z.predicted, z.measured, UPDATE_SIGMA);
        }
    };
    step();
    for (auto _ : state) {
        state.PauseTiming();
        filter->setState(x);
        filter->setCovariance(P);
        state.ResumeTiming();
        step();
    }
    state.counters["rows"] = double(z.H.rows());
}

// 3 poses of a mono track; 10 and 15 poses of a stereo one (the stereo
// walk's accepted tracks have about 60 rows).
const std::vector<std::vector<int64_t>> TRACKS = {{3, 1}, {10, 2}, {15, 2}};
void visualTrackArguments(benchmark::internal::Benchmark *b) {
    for (const auto &track : TRACKS)
        for (const int64_t factored : {0, 1}) b->Args({track[0], track[1], factored});
}
BENCHMARK(BM_VisualTrackGate)->Apply(visualTrackArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisualTrackTestThenUpdate)->Apply(visualTrackArguments)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_filter_updates
