/*
 * Subtracts the bias and leaves the rest to a horizontal-direction measurement.
 */
#include "odometry/measurements/magnetometer_heading_measurement.h"

#include "odometry/measurements/horizontal_direction_measurement.h"

namespace odometry {

bool MagnetometerHeadingMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    // A negative index means no bias block. The bias is read at each linearisation point, so it
    // follows the state.
    const int at = point.layout.bma;
    const bool withBias = at >= 0;
    const Eigen::Vector3d bias = withBias ? Eigen::Vector3d(point.state.segment<3>(at)) : absentBias;
    return HorizontalDirectionMeasurement(heading, reading - bias, variance, poseIndex, -1, withBias)
        .linearize(point, out);
}

} // namespace odometry
