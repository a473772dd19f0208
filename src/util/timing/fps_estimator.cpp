/*
 * Estimates a frame rate from timestamps. addFrame writes positive intervals into a ring and drops
 * the cached result; getFps inverts the median of the filled part and caches it. There is no lock,
 * so calls on one instance must not overlap.
 */
#include "util/timing/fps_estimator.h"

#include "util/base/error.h"

#include <algorithm>
#include <vector>

namespace util {
namespace {

class FpsEstimatorImpl : public FpsEstimator {
public:
    FpsEstimatorImpl(double nominalFps, std::uint64_t n) : intervals(n, 0.0), nominalFps(nominalFps) {
        sorted.reserve(n);
    }

    void addFrame(double time) final {
        cacheValid = false;
        const double dt = time - previousTime;
        if (hasPrevious && dt > 0) {
            intervals[nextIndex] = dt;
            // Once the ring is full, this slot holds the oldest interval, which the next one
            // overwrites.
            nextIndex = (nextIndex + 1) % intervals.size();
            if (count < intervals.size()) ++count;
        }
        hasPrevious = true;
        previousTime = time;
    }

    double getFps() final {
        if (count < 2) return nominalFps;
        if (cacheValid) return cachedFps;
        // Works on a copy because nth_element reorders, and the ring must stay in arrival order.
        // Intervals 0.03, 0.1 and 0.04 give the median 0.04, so 25 fps.
        sorted.assign(intervals.begin(), intervals.begin() + std::ptrdiff_t(count));
        // The upper median for even counts.
        const auto median = sorted.begin() + std::ptrdiff_t(count / 2);
        std::nth_element(sorted.begin(), median, sorted.end());
        if (*median <= 0) return nominalFps;
        cachedFps = 1 / *median;
        cacheValid = true;
        return cachedFps;
    }

private:
    std::vector<double> intervals;
    std::uint64_t nextIndex = 0;
    std::uint64_t count = 0;
    double nominalFps;
    bool hasPrevious = false;
    double previousTime = 0;
    bool cacheValid = false;
    double cachedFps = 0;
    std::vector<double> sorted;
};

} // namespace

FpsEstimator::~FpsEstimator() = default;

std::unique_ptr<FpsEstimator> FpsEstimator::create(double nominalFps, std::uint64_t n) {
    // With n = 0 the modulus in addFrame would divide by zero.
    ORVANTA_ASSERT(n > 0, 14);
    return std::make_unique<FpsEstimatorImpl>(nominalFps, n);
}

} // namespace util
