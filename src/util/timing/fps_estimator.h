#ifndef ORVANTA_UTIL_TIMING_FPS_ESTIMATOR_H
#define ORVANTA_UTIL_TIMING_FPS_ESTIMATOR_H

#include <cstdint>
#include <memory>

namespace util {

// Rate of a stream of timestamps (camera frames, IMU samples): the inverse of
// the median of the last n positive intervals, or the nominal rate until two
// intervals are known. Robust to single dropped or duplicated samples.
class FpsEstimator {
public:
    // n of at least one ("Orvanta error: x:14" otherwise).
    static std::unique_ptr<FpsEstimator> create(double nominalFps, std::uint64_t n);

    virtual ~FpsEstimator();
    // Seconds. A timestamp that does not advance adds no interval but still
    // becomes the previous one.
    virtual void addFrame(double time) = 0;
    // Frames per second; computed once per new timestamp and then cached.
    virtual double getFps() = 0;
};

} // namespace util

#endif
