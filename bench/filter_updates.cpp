// The filter's outlier test and non-linear measurement update for measurement
// sizes m and Jacobian widths k, in standard and Joseph form, against the
// textbook update written with a full-width Jacobian and an explicit inverse.

#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"

#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <Eigen/LU>

#include <memory>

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

} // namespace
