// Heading updates: the compass direction of a known device axis (or of the
// magnetometer reading) corrects the yaw of the current or a trail pose.

#include "odometry/filter/ekf_finite_check.h"
#include "odometry/filter/ekf_horizontal_direction.h"
#include "odometry/filter/ekf_implementation.h"

#include "util/base/numeric_helpers.h"
#include "util/math/quaternion.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace {

// Variance along the measured direction: the length of the predicted unit
// vector is no information, only its angle is.
constexpr double ALONG_DIRECTION_VARIANCE = 1e5;

} // namespace

namespace odometry {

// Rotates v by Rᵀ, drops the vertical part and scales the rest to unit length. On false, u and H
// are left as they were; a null H asks for the direction alone.
bool predictHorizontalDirection(const Eigen::Vector3d &v, const Eigen::Vector4d &q, Eigen::Vector2d &u, int qCol,
                                Eigen::MatrixXd *H, int bCol) {
    Eigen::Matrix<double, 3, 12> derivatives;
    const Eigen::Matrix3d R = util::quaternionToRotationMatrixDerivative(q, derivatives);
    const Eigen::Vector2d f = (R.transpose() * v).head<2>();
    const double length = f.norm();
    // A vector close to vertical has no usable heading, and the divisions by length here and in G
    // would blow up.
    if (length < MIN_HORIZONTAL_LENGTH) return false;
    u = f / length;
    if (H == nullptr) return true;

    // Derivative of the normalisation f / |f|.
    const Eigen::Matrix2d G = (Eigen::Matrix2d::Identity() - u * u.transpose()) / length;
    // H ends at the last column it needs: with qCol = 6 and bCol = -1, max(10, 2) gives 10
    // columns.
    const int cols = std::max(qCol + 4, bCol + 3);
    if (H->rows() != 2 || H->cols() != cols) H->resize(2, cols);
    // The matrix is reused between updates and only the quaternion and bias columns are written
    // below, so old entries must go.
    H->setZero();
    for (int k = 0; k < 4; ++k) H->col(qCol + k) = G * (derivatives.block<3, 3>(0, 3 * k).transpose() * v).head<2>();
    // The minus sign is there because v is the reading minus the bias.
    if (bCol >= 0) H->middleCols<3>(bCol) = -G * R.transpose().topRows<2>();
    return true;
}

} // namespace odometry

void EKFImplementation::horizontalDirectionUpdate(double heading, const Eigen::Vector3d &deviceVector, double variance,
                                                  int i, double gate, bool useBias) {
    odometry::requireFinite(Eigen::Vector2d(heading, variance), "heading or variance");
    odometry::requireFinite(deviceVector, "device vector");
    const Eigen::Vector4d q = poseOrientation(i);
    const int qCol = layout.orientationIndex(i);
    const int bCol = useBias ? layout.bma : -1;
    Eigen::Vector2d predicted;
    if (!odometry::predictHorizontalDirection(deviceVector, q, predicted, qCol, &updateJacobian, bCol)) return;

    const double angle = util::compassHeadingToAngle(heading);
    const Eigen::Vector2d measured(std::cos(angle), std::sin(angle));
    const Eigen::Vector2d across(-std::sin(angle), std::cos(angle));
    // More than 90° apart: the linearisation would pull the wrong way.
    if (measured.dot(predicted) < 0) return;

    // The noise is laid along and across the measured direction: at angle 0 it is scale ·
    // diag(1e5, variance).
    updateNoise =
        scale * (ALONG_DIRECTION_VARIANCE * measured * measured.transpose() + variance * across * across.transpose());
    // With measured (1, 0) and predicted 30° away at (0.87, 0.5), this is (0.13, -0.5); the large
    // variance along the direction mutes the 0.13.
    const Eigen::VectorXd innovation = measured - predicted;
    // The gate widens the noise for the test only; zero or a negative gate skips the test.
    if (gate > 0 && chiSquaredTest(innovation, updateJacobian, gate * updateNoise) != 0) return;
    innovationUpdate(innovation, updateJacobian, updateNoise);
}

void EKFImplementation::headingUpdate(float heading, double variance, int i) {
    horizontalDirectionUpdate(static_cast<double>(heading), settings.imuForward, variance, i, -1, false);
}

void EKFImplementation::magnetometerHeadingUpdate(const Eigen::Vector3d &magnetometer, double heading, double variance,
                                                  int i) {
    const bool withBias = layout.bma >= 0;
    // Without a bias in the state the fixed default is subtracted, and H gets no bias columns.
    const Eigen::Vector3d bias = withBias ? Eigen::Vector3d(state.segment<3>(layout.bma)) : bmaDefault;
    horizontalDirectionUpdate(heading, magnetometer - bias, variance, i, -1, withBias);
}
