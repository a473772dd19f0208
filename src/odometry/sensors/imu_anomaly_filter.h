#ifndef ORVANTA_ODOMETRY_SENSORS_IMU_ANOMALY_FILTER_H
#define ORVANTA_ODOMETRY_SENSORS_IMU_ANOMALY_FILTER_H

// Withholds single jumps in one IMU stream: samples go in, and the ones it
// judges genuine come out, possibly later.

#include <Eigen/Core>

namespace odometry {

class ImuAnomalyFilter {
public:
    virtual ~ImuAnomalyFilter();
    virtual void addSample(double time, const Eigen::Vector3d &value) = 0;
    // The next released sample; false when none is released.
    virtual bool popSample(double &time, Eigen::Vector3d &value) = 0;
};

} // namespace odometry

#endif
