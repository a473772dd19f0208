/*
 * Measures the first two position values of a pose and leaves out the third. The base class builds
 * the update from the column given here.
 */
#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_HORIZONTAL_POSITION_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_HORIZONTAL_POSITION_MEASUREMENT_H

// East and north of the current pose (-1) or of a trail pose.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class HorizontalPositionMeasurement final : public BlockMeasurement {
public:
    HorizontalPositionMeasurement(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance, int poseIndex)
        : BlockMeasurement(position, covariance, EKFUpdateForm::symmetrizing()), poseIndex(poseIndex) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override {
        // Refuses a missing pose before its column is computed.
        layout.requirePose(poseIndex);
        // H ends after north, so the height gets no column from this block.
        return layout.positionIndex(poseIndex);
    }

    const int poseIndex;
};

} // namespace odometry

#endif
