#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_GYRO_BIAS_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_GYRO_BIAS_MEASUREMENT_H

// An angular rate read at rest, taken as the gyroscope bias.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class GyroBiasMeasurement final : public BlockMeasurement {
public:
    GyroBiasMeasurement(const Eigen::Vector3d &rate, double variance)
        : BlockMeasurement(rate, Eigen::Matrix3d::Identity() * variance) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override { return layout.bga; }
};

} // namespace odometry

#endif
