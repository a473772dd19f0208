#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_MAGNETOMETER_HEADING_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_MAGNETOMETER_HEADING_MEASUREMENT_H

// A magnetometer reading, less its bias, points to the compass heading of
// the horizontal world magnetic field: a horizontal-direction measurement
// that also corrects the bias when the state has a bias block.

#include "odometry/filter/ekf_measurement.h"

namespace odometry {

class MagnetometerHeadingMeasurement final : public EKFMeasurement {
public:
    // `absentBias` stands in for the bias when the state has no such block.
    MagnetometerHeadingMeasurement(const Eigen::Vector3d &reading, double heading, double variance, int poseIndex,
                                   const Eigen::Vector3d &absentBias)
        : reading(reading), heading(heading), variance(variance), poseIndex(poseIndex), absentBias(absentBias) {}

    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const override;

private:
    const Eigen::Vector3d reading;
    const double heading;
    const double variance;
    const int poseIndex;
    const Eigen::Vector3d absentBias;
};

} // namespace odometry

#endif
