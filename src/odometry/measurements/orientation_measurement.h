#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_ORIENTATION_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_ORIENTATION_MEASUREMENT_H

// The orientation quaternion (w, x, y, z, world to IMU) of the current pose
// (-1) or of a trail pose, compared component by component.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class OrientationMeasurement final : public BlockMeasurement {
public:
    // The update leaves every quaternion of unit length.
    OrientationMeasurement(const Eigen::Vector4d &orientation, double variance, int poseIndex);

private:
    int firstColumn(const EKFStateIndex &layout) const override;
    // The sign that lies on the side of the measured pose's own quaternion.
    Eigen::VectorXd comparedValue(const EKFLinearizationPoint &point) const override;

    const int poseIndex;
};

} // namespace odometry

#endif
