#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_STATIONARY_ACCELEROMETER_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_STATIONARY_ACCELEROMETER_MEASUREMENT_H

// The averaged accelerometer reading of a rest period as a measurement of
// gravity in IMU coordinates: at rest the (transform-corrected) reading is
// the bias minus gravity rotated into the IMU, which ties tilt,
// accelerometer bias and transform together.

#include "odometry/filter/ekf_measurement.h"

namespace odometry {

class StationaryAccelerometerMeasurement final : public EKFMeasurement {
public:
    // `gravity`: its magnitude G; the world's gravity is (0, 0, -G).
    StationaryAccelerometerMeasurement(const Eigen::Vector3d &meanAcc, double variance, double gravity)
        : meanAcc(meanAcc), variance(variance), gravity(gravity) {}

    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const override;
    // H P over its column runs (the gyroscope-bias columns between the
    // orientation and the accelerometer blocks are zero), the plain
    // covariance step, and no renormalisation: the rest-period step
    // renormalises after all of its updates.
    EKFUpdateForm form() const override;

private:
    const Eigen::Vector3d meanAcc;
    const double variance;
    const double gravity;
};

} // namespace odometry

#endif
