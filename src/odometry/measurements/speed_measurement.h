#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_SPEED_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_SPEED_MEASUREMENT_H

// The norm of the velocity, or of its horizontal part: a scalar measurement
// along the predicted direction of motion.

#include "odometry/filter/ekf_measurement.h"

namespace odometry {

class SpeedMeasurement final : public EKFMeasurement {
public:
    static SpeedMeasurement speed(double speed, double variance) { return SpeedMeasurement(3, speed, variance); }
    static SpeedMeasurement horizontalSpeed(double speed, double variance) {
        return SpeedMeasurement(2, speed, variance);
    }

    // Nothing while the predicted speed is 1e-7 or less: the direction, and
    // so the Jacobian, is undefined there.
    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const override;
    // The plain covariance step, whatever the filter's Joseph-form setting.
    EKFUpdateForm form() const override;

private:
    SpeedMeasurement(int components, double speed, double variance)
        : components(components), measured(speed), variance(variance) {}

    const int components; // leading velocity values measured
    const double measured;
    const double variance;
};

} // namespace odometry

#endif
