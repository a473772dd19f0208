/*
 * Allocates the iterative model's large matrices up front from the trail length, and widens or
 * zeroes a workspace matrix on request.
 */
#include "odometry/update/measurement_model.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace odometry {
namespace {

Eigen::Index longestTrackColumns(const ParametersCore &parameters) {
    if (parameters.cameraTrailLength < 0)
        util::throwError("cameraTrailLength must not be negative, got %d.", parameters.cameraTrailLength);
    // A trail length of 10 gives 155 columns, and 465 for the normal matrix.
    return 14 * Eigen::Index(parameters.cameraTrailLength) + 15;
}

} // namespace

MeasurementModelWorkspace::MeasurementModelWorkspace(const ParametersCore &parameters)
    : parameters(parameters), rightSideDerivatives(Eigen::MatrixXd::Zero(3, longestTrackColumns(parameters))),
      normalMatrixDerivatives(Eigen::MatrixXd::Zero(3, 3 * longestTrackColumns(parameters))),
      stepRightSides(Eigen::MatrixXd::Zero(3, longestTrackColumns(parameters))) {}

void prepareColumns(Eigen::MatrixXd &matrix, Eigen::Index columns) {
    // A default-constructed matrix has no rows, so it is resized even for zero columns. Columns
    // past the requested ones keep their old values.
    if (matrix.rows() != 3 || matrix.cols() < columns) matrix.resize(3, columns);
    matrix.leftCols(columns).setZero();
}

} // namespace odometry
