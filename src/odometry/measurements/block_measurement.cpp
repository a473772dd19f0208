/*
 * Linearises a measurement that reads consecutive state values directly. The derived class
 * supplies the first column and, if needed, an adjusted value; the residual then follows from H
 * and the leading state.
 */
#include "odometry/measurements/block_measurement.h"

#include "odometry/filter/ekf_finite_check.h"

#include <utility>

namespace odometry {

BlockMeasurement::BlockMeasurement(Eigen::VectorXd value, Eigen::MatrixXd noise, const EKFUpdateForm &form)
    : value(std::move(value)), noise(std::move(noise)), updateForm(form) {}

Eigen::VectorXd BlockMeasurement::comparedValue(const EKFLinearizationPoint &) const { return value; }

bool BlockMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    // Runs before comparedValue, which may read the pose that firstColumn checks.
    const int column = firstColumn(point.layout);
    const Eigen::VectorXd z = comparedValue(point);
    const int rows = static_cast<int>(z.size());
    // Three values at column 3 give a 3 × 6 H.
    out.jacobian.setZero(rows, column + rows);
    out.jacobian.rightCols(rows).setIdentity();
    requireFinite(z, "measurement");
    out.residual = z - out.jacobian * point.state.head(out.jacobian.cols());
    out.noise = noise;
    return true;
}

} // namespace odometry
