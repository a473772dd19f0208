#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_POSITION_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_POSITION_MEASUREMENT_H

// The leading N coordinates of the position of the current pose (-1) or of a
// trail pose: all three, or east and north alone.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

template <int N>
class LeadingPositionMeasurement final : public BlockMeasurement {
public:
    LeadingPositionMeasurement(const Eigen::Matrix<double, N, 1> &position,
                               const Eigen::Matrix<double, N, N> &covariance, int poseIndex)
        : BlockMeasurement(position, covariance, EKFUpdateForm::symmetrizing()), poseIndex(poseIndex) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override {
        layout.requirePose(poseIndex);
        return layout.positionIndex(poseIndex);
    }

    const int poseIndex;
};

using PositionMeasurement = LeadingPositionMeasurement<3>;
using HorizontalPositionMeasurement = LeadingPositionMeasurement<2>;

} // namespace odometry

#endif
