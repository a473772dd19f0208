/*
 * Compares the mean accelerometer reading, scaled by the transform when the state has one, with
 * the reading predicted from bias and orientation, and differentiates the comparison by those
 * blocks.
 */
#include "odometry/measurements/stationary_accelerometer_measurement.h"

#include "util/math/quaternion.h"

#include <algorithm>

namespace odometry {

bool StationaryAccelerometerMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    const EKFStateIndex &layout = point.layout;
    const Eigen::VectorXd &state = point.state;
    // Columns after the last bias block would all be zero.
    const int width = std::max(layout.baa, layout.bat) + 3;
    Eigen::Matrix<double, 3, 12> derivatives;
    const Eigen::Matrix3d R = util::quaternionToRotationMatrixDerivative(state.segment<4>(layout.ori), derivatives);
    const Eigen::Vector3d g(0, 0, -gravity);
    // A negative index means the state has no transform block: the reading is then used unscaled,
    // and the width above comes from the bias block.
    const bool withTransform = layout.bat >= 0;
    const Eigen::Vector3d corrected =
        withTransform ? Eigen::Vector3d(state.segment<3>(layout.bat).cwiseProduct(meanAcc)) : meanAcc;
    // With R the identity and no bias this is (0, 0, G), since g points down and is subtracted.
    const Eigen::Vector3d predicted = state.segment<3>(layout.baa) - R * g;

    out.jacobian.setZero(3, width);
    out.jacobian.block<3, 3>(0, layout.baa).setIdentity();
    // The corrected reading depends on the state too. H is the derivative of predicted −
    // corrected, hence the minus sign.
    if (withTransform) out.jacobian.block<3, 3>(0, layout.bat) = -meanAcc.asDiagonal().toDenseMatrix();
    for (int j = 0; j < 4; ++j) out.jacobian.col(layout.ori + j) = -derivatives.block<3, 3>(0, 3 * j) * g;
    out.residual = corrected - predicted;
    out.noise.setIdentity(3, 3);
    out.noise *= variance;
    return true;
}

EKFUpdateForm StationaryAccelerometerMeasurement::form() const {
    EKFUpdateForm form;
    form.projectColumnRuns = true;
    form.josephFormAllowed = false;
    form.normalizeCurrentQuaternion = false;
    return form;
}

} // namespace odometry
