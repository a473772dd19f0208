#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_VELOCITY_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_VELOCITY_MEASUREMENT_H

// The velocity, measured with a covariance; zero velocity at rest too.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class VelocityMeasurement final : public BlockMeasurement {
public:
    VelocityMeasurement(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance)
        : BlockMeasurement(velocity, covariance) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override { return layout.vel; }
};

} // namespace odometry

#endif
