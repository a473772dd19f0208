// IMU pre-integration and factor merging against the plain Eigen operations
// they stand for, timed in the same iterations:
// - one pre-integrator step (state, covariance and transition) against the
//   fixed-size products F·P·Fᵀ + G·Q·Gᵀ and F·Φ alone (goal ≤ 1.0×, no
//   allocation);
// - merging two recovered factors (evaluation, elimination of the middle key
//   frame, conversion back) against a dense Householder QR of the stacked
//   30 × 46 system [J | r] with key frame 1 first, reading out the remaining
//   rows (goal ≤ 1.5×).
// Both report the time per call of each side, their ratio and heap
// allocations per call.

#include "aft/imu/imu_factor_merger.h"
#include "aft/imu/imu_pre_integrator.h"
#include "parameters/parameters.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <Eigen/QR>

#include <array>
#include <chrono>
#include <cmath>
#include <vector>

namespace bench_imu_factors {

namespace {

using Clock = std::chrono::steady_clock;

solver::NoiseParameters benchNoise() {
    solver::NoiseParameters n{odometry::Parameters()};
    n.gravityMagnitude = 9.81f;
    n.imuAccelerationWeight = 5;
    n.imuRotationWeight = 50;
    n.accBiasDeviation = 1e-3f;
    n.gyroBiasDeviation = 2e-4f;
    n.imuPositionWeight = 20;
    return n;
}

// Readings of a turning, accelerating motion.
std::vector<std::array<float, 6>> benchReadings(int count) {
    std::vector<std::array<float, 6>> out;
    for (int k = 0; k < count; ++k) {
        const double t = k * 0.005;
        out.push_back({float(0.1 * std::sin(t)), float(0.05 * std::cos(2 * t)), 1.2f, float(2.8 * std::cos(t)),
                       float(0.5 * std::sin(3 * t)), float(9.81 + 0.4 * std::sin(2.5 * t))});
    }
    return out;
}

constexpr int STEPS = 200;

void BM_PreIntegratorStep(benchmark::State &state) {
    auto integrator = aft::ImuPreIntegrator::build(benchNoise());
    const auto readings = benchReadings(STEPS);
    const double speedBias[9] = {1, 0.5, 0, 0, 0, 0, 0, 0, 0};
    // The reference's operands: a dense transition, noise input and noise.
    using Matrix16 = Eigen::Matrix<double, 16, 16>;
    Matrix16 f = Matrix16::Identity() + 0.01 * Matrix16::Random();
    Eigen::Matrix<double, 16, 12> g = 0.01 * Eigen::Matrix<double, 16, 12>::Random();
    Eigen::Matrix<double, 12, 12> q = 1e-3 * Eigen::Matrix<double, 12, 12>::Identity();
    Matrix16 p = Matrix16::Zero(), phi = Matrix16::Identity();
    double ownSeconds = 0, referenceSeconds = 0;
    long allocations = 0;
    for (auto _ : state) {
        integrator->reset(util::SE3d(), speedBias);
        const auto t0 = Clock::now();
        allocation_counting::start();
        for (const auto &r : readings) integrator->integrate(0.005, r);
        allocations += allocation_counting::stop();
        const auto t1 = Clock::now();
        p.setZero();
        phi.setIdentity();
        for (int k = 0; k < STEPS; ++k) {
            p = f * p * f.transpose() + g * q * g.transpose();
            phi = f * phi;
            benchmark::DoNotOptimize(p.data());
            benchmark::DoNotOptimize(phi.data());
        }
        const auto t2 = Clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double perStep = 1e9 / (double(state.iterations()) * STEPS);
    state.counters["own_ns/step"] = ownSeconds * perStep;
    state.counters["eigen_ns/step"] = referenceSeconds * perStep;
    state.counters["ratio"] = ownSeconds / referenceSeconds;
    state.counters["allocs/step"] = double(allocations) / (double(state.iterations()) * STEPS);
}
BENCHMARK(BM_PreIntegratorStep)->Unit(benchmark::kMicrosecond);

// Two recovered factors over three key frames, pre-integrated.
struct MergeBench {
    util::SE3d poses[3];
    Eigen::Matrix<double, 9, 1> speedBiases[3];
    solver::NonLinearRecoveredImuFactor factors[2];

    MergeBench() {
        auto integrator = aft::ImuPreIntegrator::build(benchNoise());
        const auto readings = benchReadings(2 * STEPS);
        speedBiases[0] << 1, 0.5, 0, 0, 0, 0, 0, 0, 0;
        for (int f = 0; f < 2; ++f) {
            integrator->reset(poses[f], speedBiases[f].data());
            for (int k = 0; k < STEPS; ++k) integrator->integrate(0.005, readings[std::size_t(f * STEPS + k)]);
            integrator->writeRecoveredImuFactor(factors[f]);
            integrator->currentState(poses[f + 1], speedBiases[f + 1].data());
        }
    }
    aft::ImuFactorMerger::Input<solver::NonLinearRecoveredImuFactor> input() const {
        aft::ImuFactorMerger::Input<solver::NonLinearRecoveredImuFactor> in;
        in.a = &factors[0];
        in.b = &factors[1];
        for (int k = 0; k < 3; ++k) {
            in.poses[k] = &poses[k];
            in.speedBiases[k] = speedBiases[k].data();
        }
        in.deltaTime = 2.0f;
        return in;
    }
};

void BM_MergeRecovered(benchmark::State &state) {
    const MergeBench scene;
    auto merger = aft::ImuFactorMerger::build();
    solver::NonLinearRecoveredImuFactor out;
    merger->mergeRecovered(scene.input(), out); // warm-up: the QR system's storage
    // The reference: [J | r] with key frame 1's columns first.
    const Eigen::Matrix<double, 30, 46> stacked = Eigen::Matrix<double, 30, 46>::Random();
    Eigen::HouseholderQR<Eigen::Matrix<double, 30, 46>> qr(30, 46);
    Eigen::Matrix<double, 15, 31> remaining;
    double ownSeconds = 0, referenceSeconds = 0;
    long allocations = 0, referenceAllocations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        allocation_counting::start();
        benchmark::DoNotOptimize(merger->mergeRecovered(scene.input(), out));
        allocations += allocation_counting::stop();
        const auto t1 = Clock::now();
        allocation_counting::start();
        qr.compute(stacked);
        remaining = qr.matrixQR().block<15, 31>(15, 15).triangularView<Eigen::Upper>();
        referenceAllocations += allocation_counting::stop();
        benchmark::DoNotOptimize(remaining.data());
        const auto t2 = Clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double perCall = 1e6 / double(state.iterations());
    state.counters["own_us"] = ownSeconds * perCall;
    state.counters["eigen_qr_us"] = referenceSeconds * perCall;
    state.counters["ratio"] = ownSeconds / referenceSeconds;
    state.counters["allocs/merge"] = double(allocations) / double(state.iterations());
    state.counters["eigen_allocs"] = double(referenceAllocations) / double(state.iterations());
}
BENCHMARK(BM_MergeRecovered)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_imu_factors
