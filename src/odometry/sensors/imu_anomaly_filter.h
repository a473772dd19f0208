#ifndef ORVANTA_ODOMETRY_SENSORS_IMU_ANOMALY_FILTER_H
#define ORVANTA_ODOMETRY_SENSORS_IMU_ANOMALY_FILTER_H

// Withholds single jumps in one IMU stream: samples go in, and the ones it
// judges genuine come out, possibly later. A sample farther than the
// threshold from the last accepted one is held; a run of more than
// `maximumHeldCount` such samples is a real level change and is released
// whole, while a run that ends earlier is dropped.
//
// Use: addSample once, then popSample until it returns false.

#include <Eigen/Core>

#include <cstddef>
#include <memory>

namespace odometry {

class ImuAnomalyFilter {
public:
    virtual ~ImuAnomalyFilter();
    virtual void addSample(double time, const Eigen::Vector3d &value) = 0;
    // The next released sample; false when none is released, and always
    // while a decision on held samples is pending.
    virtual bool popSample(double &time, Eigen::Vector3d &value) = 0;

    // threshold: Euclidean jump (in the stream's unit) above which a sample
    // is suspect; a jump equal to it is normal.
    static std::unique_ptr<ImuAnomalyFilter> build(double threshold, std::size_t maximumHeldCount);
};

} // namespace odometry

#endif
