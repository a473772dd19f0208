/*
 * Linearises the speed about the predicted velocity: the Jacobian row is the unit vector along it,
 * the residual the measured minus the predicted norm.
 */
#include "odometry/measurements/speed_measurement.h"

#include "odometry/filter/ekf_finite_check.h"

namespace odometry {
namespace {

constexpr double MIN_PREDICTED_SPEED = 1e-7;

} // namespace

bool SpeedMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    requireFinite(Eigen::Vector2d(measured, variance), "speed or variance");
    const int vel = point.layout.vel;
    const Eigen::VectorXd v = point.state.segment(vel, components);
    const double predicted = v.norm();
    if (predicted <= MIN_PREDICTED_SPEED) return false;
    out.jacobian.setZero(1, vel + components);
    // The gradient of |v| is v / |v|; the last columns are the velocity's. A horizontal v = (3, 4)
    // with 6 measured gives (0.6, 0.8) and a residual of 1.
    out.jacobian.rightCols(components) = v.transpose() / predicted;
    out.residual.setConstant(1, measured - predicted);
    out.noise.setConstant(1, 1, variance);
    return true;
}

EKFUpdateForm SpeedMeasurement::form() const {
    EKFUpdateForm form;
    form.josephFormAllowed = false;
    return form;
}

} // namespace odometry
