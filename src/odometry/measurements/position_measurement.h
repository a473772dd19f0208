#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_POSITION_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_POSITION_MEASUREMENT_H

// The position of the current pose (-1) or of a trail pose.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class PositionMeasurement final : public BlockMeasurement {
public:
    PositionMeasurement(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int poseIndex)
        : BlockMeasurement(position, covariance, EKFUpdateForm::symmetrizing()), poseIndex(poseIndex) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override {
        layout.requirePose(poseIndex);
        return layout.positionIndex(poseIndex);
    }

    const int poseIndex;
};

} // namespace odometry

#endif
