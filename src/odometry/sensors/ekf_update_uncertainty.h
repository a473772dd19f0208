#ifndef ORVANTA_ODOMETRY_SENSORS_EKF_UPDATE_UNCERTAINTY_H
#define ORVANTA_ODOMETRY_SENSORS_EKF_UPDATE_UNCERTAINTY_H

// The variance of one filter update of a kind that may come in bursts: the
// base variance when updates are at least `interval` seconds apart, inflated
// by interval / (time since the previous one) when they come faster, so that
// a dense burst weighs about as much as one update per interval.

#include <memory>

namespace odometry {

class EkfUpdateUncertainty {
public:
    virtual ~EkfUpdateUncertainty();
    // Every query records its time. The first query gives the base; a time
    // not after the previous one counts as 1e-5 s later.
    virtual double uncertainty(double time) = 0;

    static std::unique_ptr<EkfUpdateUncertainty> build(double interval, double base);
};

} // namespace odometry

#endif
