/*
 * Buffers accelerometer readings and sums those in a recent window. Samples enter at the back
 * through addSample and are expected in time order: the front is taken as the oldest, both for the
 * readiness test and for pruning. One window search serves pruning and summing alike. A configured
 * acceleration can stand in for the sum, but it does not affect readiness.
 */
#include "odometry/init/accelerometer_smoother.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace odometry {
namespace {

// Above this many samples the ones older than the window are dropped.
constexpr std::size_t PRUNE_ABOVE = 2000;

class AccelerometerSmootherImpl : public AccelerometerSmoother {
public:
    explicit AccelerometerSmootherImpl(const Parameters &parameters)
        : window(parameters.core.initAccAveragingWindow), minimumSpan(parameters.core.initAccMinSpan) {
        const std::vector<double> &fixed = parameters.core.initPoseAcceleration;
        // Any length other than three leaves the override unset.
        if (fixed.size() == 3) override = Eigen::Vector3d(fixed[0], fixed[1], fixed[2]);
    }

    void clear() override { samples.clear(); }

    bool isReady(double time) const override { return !samples.empty() && time - samples.front().time >= minimumSpan; }

    void addSample(const SyncedSample &sample) override {
        samples.push_back(Sample{sample.imu.time, sample.imu.accelerometer});
        if (samples.size() <= PRUNE_ABOVE) return;
        const std::size_t first = firstInWindow(sample.imu.time);
        // Nothing is erased when no sample or every sample lies in the window, so the buffer can
        // stay above the limit.
        if (first < samples.size() && first > 0) samples.erase(samples.begin(), samples.begin() + first);
    }

    Eigen::Vector3d acceleration(double time, bool allowOverride) const override {
        if (override && allowOverride) {
            util::warn("%s: -initPoseAcceleration=[%.2f, %.2f, %.2f]", "VIO init", override->x(), override->y(),
                       override->z());
            return *override;
        }
        std::size_t first = firstInWindow(time);
        // With no sample in the window the whole buffer is summed instead; an empty buffer gives
        // zero.
        if (first == samples.size()) first = 0;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (std::size_t k = first; k < samples.size(); ++k) sum += samples[k].acceleration;
        return sum;
    }

private:
    struct Sample {
        double time;
        Eigen::Vector3d acceleration;
    };

    // Index of the first sample less than a window before `time`; the
    // sample count when there is none.
    std::size_t firstInWindow(double time) const {
        // With a window of 0.5 and time 10.0, samples at 9.4, 9.5 and 9.6 give index 2: a
        // difference of exactly 0.5 is not less than the window.
        std::size_t k = 0;
        while (k < samples.size() && !(time - samples[k].time < window)) ++k;
        return k;
    }

    const double window;
    const double minimumSpan;
    std::optional<Eigen::Vector3d> override;
    std::vector<Sample> samples;
};

} // namespace

AccelerometerSmoother::~AccelerometerSmoother() = default;

std::unique_ptr<AccelerometerSmoother> AccelerometerSmoother::build(const Parameters &parameters) {
    return std::make_unique<AccelerometerSmootherImpl>(parameters);
}

} // namespace odometry
