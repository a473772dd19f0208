#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_ALTITUDE_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_ALTITUDE_MEASUREMENT_H

// The height (up) of the current pose (-1) or of a trail pose, given in
// single precision as the altitude sources deliver it.

#include "odometry/measurements/block_measurement.h"

namespace odometry {

class AltitudeMeasurement final : public BlockMeasurement {
public:
    AltitudeMeasurement(float altitude, double std, int poseIndex)
        : BlockMeasurement(Eigen::VectorXd::Constant(1, static_cast<double>(altitude)),
                           Eigen::MatrixXd::Constant(1, 1, std * std), EKFUpdateForm::symmetrizing()),
          poseIndex(poseIndex) {}

private:
    int firstColumn(const EKFStateIndex &layout) const override {
        layout.requirePose(poseIndex);
        return layout.positionIndex(poseIndex) + 2;
    }

    const int poseIndex;
};

} // namespace odometry

#endif
