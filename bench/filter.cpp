// Inertial propagation per IMU sample for the six core sizes, against the
// same propagation written as dense full-state products; and the camera-pose
// trail augmentation, against dense shift products.

#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"

#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <memory>

namespace bench_filter {

namespace {

constexpr double G = 9.819;

// Core size from the optional blocks (BMA, BAT, SFT).
odometry::Parameters parametersFor(int coreSize, int trailLength) {
    odometry::Parameters p;
    // BAT for the sizes 19 and 20 (the magnetometer bias would do as well).
    const bool bma = coreSize == 22 || coreSize == 23;
    const bool bat = coreSize >= 19;
    const bool sft = coreSize == 17 || coreSize == 20 || coreSize == 23;
    p.core.initialMagnetometerBiasVariance = bma ? 1e-3 : 0;
    p.core.initialAccTransformVariance = bat ? 1e-5 : 0;
    p.core.estimateTimeShift = sft;
    p.core.cameraTrailLength = trailLength;
    return p;
}

const Eigen::Vector3d GYRO(0.1, -0.2, 0.3);
const Eigen::Vector3d ACC(0.2, 0.1, G);

// Arguments: core size, trail length (20 gives D ≈ 160, 40 gives D ≈ 300).
void BM_ProcessImu(benchmark::State &state) {
    const odometry::Parameters p = parametersFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto filter = odometry::EKF::build(p);
    double t = 0;
    for (int k = 0; k < 3; ++k) filter->processImu(t += 0.005, GYRO, ACC);
    long samples = 0;
    allocation_counting::start();
    for (auto _ : state) {
        filter->processImu(t += 0.005, GYRO, ACC);
        filter->normalizeQuaternions(true);
        ++samples;
    }
    const long allocations = allocation_counting::stop();
    state.counters["D"] = filter->stateSize();
    state.counters["allocs/sample"] = samples ? double(allocations) / samples : 0.0;
}
BENCHMARK(BM_ProcessImu)->ArgsProduct({{16, 17, 19, 20, 22, 23}, {20, 40}});

// Reference: the covariance step as full dynamic-size products
// P ← F P Fᵀ + G Q Gᵀ over the whole state.
void BM_DenseCovarianceReference(benchmark::State &state) {
    const int core = static_cast<int>(state.range(0));
    const int d = core + 7 * static_cast<int>(state.range(1));
    Eigen::MatrixXd F = Eigen::MatrixXd::Identity(d, d);
    F.topLeftCorner(10, core) += 0.01 * Eigen::MatrixXd::Random(10, core);
    Eigen::MatrixXd Gm = Eigen::MatrixXd::Zero(d, 15);
    Gm.topRows(core).setRandom();
    const Eigen::MatrixXd Q = Eigen::MatrixXd::Identity(15, 15);
    Eigen::MatrixXd P = Eigen::MatrixXd::Identity(d, d);
    Eigen::MatrixXd work(d, d);
    for (auto _ : state) {
        work.noalias() = F * P;
        P.noalias() = work * F.transpose();
        P.noalias() += Gm * Q * Gm.transpose();
        benchmark::DoNotOptimize(P.data());
    }
    state.counters["D"] = d;
}
BENCHMARK(BM_DenseCovarianceReference)->ArgsProduct({{20}, {20, 40}});

void BM_AugmentPoseTrail(benchmark::State &state) {
    const odometry::Parameters p = parametersFor(20, static_cast<int>(state.range(0)));
    const auto filter = odometry::EKF::build(p);
    filter->setTime(0);
    for (auto _ : state) filter->augmentPoseTrail(-1);
    state.counters["D"] = filter->stateSize();
}
BENCHMARK(BM_AugmentPoseTrail)->Arg(20)->Arg(40);

// Reference: the same shift as dense products S P Sᵀ.
void BM_DenseShiftReference(benchmark::State &state) {
    const odometry::Parameters p = parametersFor(20, static_cast<int>(state.range(0)));
    const auto filter = odometry::EKF::build(p);
    const Eigen::MatrixXd S = filter->trailShiftMatrix();
    Eigen::MatrixXd P = filter->covarianceCopy();
    Eigen::VectorXd x = filter->stateRef();
    Eigen::MatrixXd work(P.rows(), P.cols());
    for (auto _ : state) {
        x = S * x;
        work.noalias() = P * S.transpose();
        P.noalias() = S * work;
        benchmark::DoNotOptimize(P.data());
    }
    state.counters["D"] = filter->stateSize();
}
BENCHMARK(BM_DenseShiftReference)->Arg(20)->Arg(40);

} // namespace

} // namespace bench_filter
