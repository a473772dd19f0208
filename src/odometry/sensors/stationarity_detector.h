#ifndef ORVANTA_ODOMETRY_SENSORS_STATIONARITY_DETECTOR_H
#define ORVANTA_ODOMETRY_SENSORS_STATIONARITY_DETECTOR_H

// Decides from the recent accelerometer samples whether the device stands
// still. Per axis, over a sliding window of N sample-to-sample changes, the
// change is regressed on the previous value with a constant term (the
// Dickey-Fuller regression): noise around a fixed level pulls strongly back
// (a large negative t statistic of the slope), while a ramp or a random walk
// does not. The spread of the values must also be small.

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct Parameters;

class StationarityDetector {
public:
    virtual ~StationarityDetector();
    virtual void addSample(const Eigen::Vector3d &acceleration) = 0;
    // All three windows full, each with statistic and spread below their limits.
    virtual bool isStationary() const = 0;

    static std::unique_ptr<StationarityDetector> build(const Parameters &parameters);
};

} // namespace odometry

#endif
