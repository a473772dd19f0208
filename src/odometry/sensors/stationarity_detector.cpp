/*
 * Splits every accelerometer sample into its three axes and keeps, per axis, a ring of the last N
 * pairs of previous value and change. Once a ring is full, each new sample refits the line through
 * its pairs and caches the slope statistic and the spread, so asking for the verdict only compares
 * stored numbers. N pairs take N + 1 samples, and until then, or when one axis misses a limit, the
 * answer is false.
 */
#include "odometry/sensors/stationarity_detector.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <array>
#include <cmath>
#include <vector>

namespace odometry {
namespace {

// The regression of one axis over the last N (previous value, change) pairs.
class AxisWindow {
public:
    explicit AxisWindow(int n) : n(n), previous(n), change(n) {}

    // The first sample has no predecessor, so it only seeds `last`. After that, the values 5, 7, 6
    // store the pairs (5, 2) and (7, -1).
    void add(double v) {
        if (writePosition < 0) {
            last = v;
            writePosition = 0;
            return;
        }
        previous[writePosition] = last;
        change[writePosition] = v - last;
        // The ring is never unrolled into time order: the sums in recompute() don't depend on the
        // order of the pairs.
        writePosition = (writePosition + 1) % n;
        if (fill < n) ++fill;
        last = v;
        if (fill == n) recompute();
    }

    bool full() const { return fill == n; }
    double statistic() const { return full() ? slope / slopeStandardError : 0.0; }
    double spread() const { return full() ? standardDeviation : 0.0; }

private:
    void recompute() {
        const Eigen::Map<const Eigen::ArrayXd> x(previous.data(), n);
        const Eigen::Map<const Eigen::ArrayXd> y(change.data(), n);
        const double meanX = x.mean();
        const double meanY = y.mean();
        const double sxx = (x - meanX).square().sum();
        const double sxy = ((x - meanX) * (y - meanY)).sum();
        // Equal values give 0 / 0: a NaN statistic, which no test passes.
        slope = sxy / sxx;
        const double intercept = meanY - slope * meanX;
        const double residuals = (y - (slope * x + intercept)).square().sum();
        // Two parameters were fitted, hence n - 2 degrees of freedom; with n = 2 this would divide
        // by zero.
        slopeStandardError = std::sqrt(residuals / (n - 2) / sxx);
        standardDeviation = std::sqrt(sxx / (n - 1));
    }

    const int n;
    double last = 0.0;
    std::vector<double> previous;
    std::vector<double> change;
    int fill = 0;
    int writePosition = -1;
    double slope = 0.0;
    double slopeStandardError = 0.0;
    double standardDeviation = 0.0;
};

class StationarityDetectorImpl : public StationarityDetector {
public:
    StationarityDetectorImpl(int n, double threshold, double maxStd)
        : axes{AxisWindow(n), AxisWindow(n), AxisWindow(n)}, threshold(threshold), maxStd(maxStd) {}

    void addSample(const Eigen::Vector3d &acceleration) override {
        for (int i = 0; i < 3; ++i) axes[i].add(acceleration(i));
    }

    bool isStationary() const override {
        // The comparisons are negated so that a NaN counts as a failed limit.
        for (const AxisWindow &axis : axes)
            if (!axis.full() || !(axis.statistic() < threshold) || !(axis.spread() < maxStd)) return false;
        return true;
    }

private:
    std::array<AxisWindow, 3> axes;
    const double threshold;
    const double maxStd;
};

} // namespace

StationarityDetector::~StationarityDetector() = default;

std::unique_ptr<StationarityDetector> StationarityDetector::build(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    const double window = core.imuStationarityWindow;
    // The regression needs three pairs for its residual variance; the
    // truncated value must fit the window's int.
    if (!(window >= 3.0 && window < 2147483648.0))
        util::throwError("`imuStationarityWindow` must be at least 3 samples, got %g.", window);
    // The fraction is cut off: 3.9 gives a window of 3.
    return std::make_unique<StationarityDetectorImpl>(static_cast<int>(window), core.imuStationarityStatisticThreshold,
                                                      core.imuStationarityMaxStd);
}

} // namespace odometry
