/*
 * Measures the third velocity component alone, as a block measurement of one row.
 */
#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_VERTICAL_SPEED_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_VERTICAL_SPEED_MEASUREMENT_H

// The up component of the velocity, in single precision.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class VerticalSpeedMeasurement final : public BlockMeasurement {
public:
    // The standard deviation is squared into a 1×1 variance: 0.1 becomes 0.01. Widening the float
    // to double keeps its rounding.
    VerticalSpeedMeasurement(float verticalSpeed, double std)
        : BlockMeasurement(Eigen::VectorXd::Constant(1, static_cast<double>(verticalSpeed)),
                           Eigen::MatrixXd::Constant(1, 1, std * std), EKFUpdateForm::symmetrizing()) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override { return layout.vel + 2; }
};

} // namespace odometry

#endif
