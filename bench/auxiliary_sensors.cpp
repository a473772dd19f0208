// Per-IMU-sample cost of the IMU anomaly filter and the IMU stationarity
// detector. The anomaly filter is compared with the same decisions on
// std::deque queues, the detector with the window regression written with
// Eigen vector operations over the same ring. Counter: heap allocations per
// sample after warm-up (goal 0).

#include "odometry/sensors/imu_anomaly_filter.h"
#include "odometry/sensors/stationarity_detector.h"
#include "parameters/parameters.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

// Replaces malloc; after every system header.
#include "support/allocation_counting.h"

namespace bench_auxiliary_sensors {

namespace {

// The signal repeats after 4096 samples, so 10000 warm-up steps pass through it about 2.4 times.
// Queues and windows have then met each spike and level change before the allocation count starts.
constexpr int WARM_UP_SAMPLES = 10000;
constexpr int SIGNAL_LENGTH = 4096;

// A gyroscope-like signal: noise, a spike every 97 samples and a lasting
// level change every 1009.
std::vector<Eigen::Vector3d> imuSignal() {
    // The fixed seed gives each benchmark the same samples, so a filter and its reference decide
    // on equal input.
    std::mt19937 generator(1);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<Eigen::Vector3d> signal;
    double level = 0.0;
    for (int k = 0; k < SIGNAL_LENGTH; ++k) {
        // The level toggles, starting at 2.0 for k = 0, then 0.0 from 1009, 2.0 from 2018 and so
        // on. It is 2.0 at both ends of the signal, so the wrap from 4095 to 0 adds no level
        // change of its own.
        if (k % 1009 == 0) level = level == 0.0 ? 2.0 : 0.0;
        Eigen::Vector3d v(level + noise(generator), noise(generator), 9.8 + noise(generator));
        if (k % 97 == 0) v.x() += 3.0;
        signal.push_back(v);
    }
    return signal;
}

// Warm-up and timed loop share one running index k, so timestamps made from it keep rising while
// the signal wraps. The warm-up runs before the state loop and is therefore outside the measured
// time.
template <class Step>
void run(benchmark::State &state, Step &&step) {
    std::int64_t k = 0;
    for (; k < WARM_UP_SAMPLES; ++k) step(k);
    allocation_counting::start();
    std::int64_t samples = 0;
    for (auto _ : state) {
        step(k++);
        ++samples;
    }
    const double allocations = double(allocation_counting::stop());
    state.counters["allocs_per_sample"] = benchmark::Counter(allocations / double(std::max<std::int64_t>(samples, 1)));
    state.SetItemsProcessed(samples);
}

void BM_ImuAnomalyFilter(benchmark::State &state) {
    const std::vector<Eigen::Vector3d> signal = imuSignal();
    auto filter = odometry::ImuAnomalyFilter::build(0.5, 2);
    double sum = 0.0;
    // The inner loop drains the filter after each sample, so its output cannot pile up over the
    // run.
    run(state, [&](std::int64_t k) {
        filter->addSample(double(k) * 0.001, signal[std::size_t(k % SIGNAL_LENGTH)]);
        double time = 0.0;
        Eigen::Vector3d value;
        while (filter->popSample(time, value)) sum += value.x();
    });
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ImuAnomalyFilter);

// The same decisions on the standard double-ended queue.
void BM_ReferenceAnomalyFilterOnDeques(benchmark::State &state) {
    struct Sample {
        double time;
        Eigen::Vector3d value;
    };
    const std::vector<Eigen::Vector3d> signal = imuSignal();
    std::deque<Sample> released, held;
    Sample last{0.0, Eigen::Vector3d::Zero()};
    bool hasLast = false;
    double sum = 0.0;
    run(state, [&](std::int64_t k) {
        const Sample s{double(k) * 0.001, signal[std::size_t(k % SIGNAL_LENGTH)]};
        // Here 0.25 is the square of the 0.5 given to ImuAnomalyFilter::build, which saves a root.
        // The comparison is with the last accepted sample, not with the one just before, so a held
        // spike does not become the new reference.
        if (hasLast && (s.value - last.value).squaredNorm() > 0.25) {
            if (held.size() < 2) {
                held.push_back(s);
            } else {
                // A third deviating sample in a row shows a lasting change: with x going 0, 2, 2,
                // 2 the first two 2s are held, and the third releases them in order, followed by
                // itself.
                while (!held.empty()) {
                    released.push_back(held.front());
                    held.pop_front();
                }
                released.push_back(s);
            }
        } else {
            // Back near the accepted value, the held samples were a spike and are dropped: of 0,
            // 3, 0 only the two zeros come out.
            held.clear();
            released.push_back(s);
        }
        if (held.empty()) {
            last = s;
            hasLast = true;
        }
        while (held.empty() && !released.empty()) {
            sum += released.front().value.x();
            released.pop_front();
        }
    });
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReferenceAnomalyFilterOnDeques);

void BM_StationarityDetector(benchmark::State &state) {
    const std::vector<Eigen::Vector3d> signal = imuSignal();
    odometry::Parameters parameters;
    auto detector = odometry::StationarityDetector::build(parameters);
    int stationary = 0;
    run(state, [&](std::int64_t k) {
        detector->addSample(signal[std::size_t(k % SIGNAL_LENGTH)]);
        stationary += detector->isStationary();
    });
    benchmark::DoNotOptimize(stationary);
}
BENCHMARK(BM_StationarityDetector);

// The window regression of all three axes with Eigen array expressions over
// preallocated windows of N = 50 pairs.
void BM_ReferenceEigenWindowRegression(benchmark::State &state) {
    constexpr int N = 50;
    const std::vector<Eigen::Vector3d> signal = imuSignal();
    Eigen::Matrix<double, N, 3> previous = Eigen::Matrix<double, N, 3>::Zero();
    Eigen::Matrix<double, N, 3> change = Eigen::Matrix<double, N, 3>::Zero();
    Eigen::Vector3d last = Eigen::Vector3d::Zero();
    int write = 0;
    int stationary = 0;
    run(state, [&](std::int64_t k) {
        const Eigen::Vector3d v = signal[std::size_t(k % SIGNAL_LENGTH)];
        // Each row pairs a value with the change that followed it. The rows are overwritten in a
        // ring, and their order does not matter because the regression uses only sums over the
        // window.
        previous.row(write) = last.transpose();
        change.row(write) = (v - last).transpose();
        write = (write + 1) % N;
        last = v;
        bool still = true;
        for (int axis = 0; axis < 3; ++axis) {
            const auto x = previous.col(axis).array();
            const auto y = change.col(axis).array();
            // On the first step the previous values are all zero, so sxx is 0 and the slope
            // becomes NaN. Comparisons with NaN are false, which makes the verdict "not still".
            const double sxx = (x - x.mean()).square().sum();
            const double slope = ((x - x.mean()) * (y - y.mean())).sum() / sxx;
            const double intercept = y.mean() - slope * x.mean();
            const double residuals = (y - (slope * x + intercept)).square().sum();
            // The slope over its standard error, with N - 2 = 48 degrees of freedom because slope
            // and intercept are both fitted. White noise has a slope near -1 and a correlation
            // near -0.71, giving about -6.9, which passes the -3.8 limit.
            const double statistic = slope / std::sqrt(residuals / (N - 2) / sxx);
            // The second test bounds the standard deviation of the window: one spike of 3.0 among
            // 50 values gives about 0.42 and fails the 0.05 limit.
            still = still && statistic < -3.8 && std::sqrt(sxx / (N - 1)) < 0.05;
        }
        stationary += still;
    });
    benchmark::DoNotOptimize(stationary);
}
BENCHMARK(BM_ReferenceEigenWindowRegression);

} // namespace

} // namespace bench_auxiliary_sensors
