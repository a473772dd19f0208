#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_HORIZONTAL_DIRECTION_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_HORIZONTAL_DIRECTION_MEASUREMENT_H

// The compass heading of a device vector (the IMU's forward axis for heading
// samples, any vector otherwise) corrects the yaw of the current pose (-1)
// or of a trail pose: the vector rotated into the world, its horizontal part
// normalised, against the unit vector of the heading.

#include "odometry/filter/ekf_measurement.h"

namespace odometry {

class HorizontalDirectionMeasurement final : public EKFMeasurement {
public:
    // Heading in compass degrees (0 north, 90 east); variance of the direction
    // error across the measured direction (about the heading variance in
    // rad²). gate > 0: chi-squared gate with gate · R. withBias: the device
    // vector is a magnetometer reading minus the bias block, which the update
    // then corrects too (when the state has that block).
    HorizontalDirectionMeasurement(double heading, const Eigen::Vector3d &deviceVector, double variance, int poseIndex,
                                   double gate, bool withBias);

    // Nothing when the vector is (nearly) vertical or when prediction and
    // measurement are more than 90° apart.
    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const override;
    EKFUpdateForm form() const override;

private:
    const double heading;
    const Eigen::Vector3d deviceVector;
    const double variance;
    const int poseIndex;
    const double gate;
    const bool withBias;
};

} // namespace odometry

#endif
