/*
 * Rotates a device vector into the world, keeps east and north and normalises them, then applies
 * the chain rule for the Jacobian if one is wanted.
 */
#include "odometry/measurements/horizontal_direction.h"

#include "util/math/quaternion.h"

#include <algorithm>

namespace odometry {

bool predictHorizontalDirection(const Eigen::Vector3d &v, const Eigen::Vector4d &q, Eigen::Vector2d &u, int qCol,
                                Eigen::MatrixXd *H, int bCol) {
    Eigen::Matrix<double, 3, 12> derivatives;
    const Eigen::Matrix3d R = util::quaternionToRotationMatrixDerivative(q, derivatives);
    const Eigen::Vector2d f = (R.transpose() * v).head<2>();
    const double length = f.norm();
    if (length < MIN_HORIZONTAL_LENGTH) return false;
    u = f / length;
    if (H == nullptr) return true;

    // Derivative of the normalisation f / |f|.
    const Eigen::Matrix2d G = (Eigen::Matrix2d::Identity() - u * u.transpose()) / length;
    // Without a bias block bCol is -1 and the quaternion columns alone set the width.
    const int cols = std::max(qCol + 4, bCol + 3);
    if (H->rows() != 2 || H->cols() != cols) H->resize(2, cols);
    H->setZero();
    // Block k is the derivative of R by quaternion component k, transposed because Rᵀ does the
    // rotating.
    for (int k = 0; k < 4; ++k) H->col(qCol + k) = G * (derivatives.block<3, 3>(0, 3 * k).transpose() * v).head<2>();
    if (bCol >= 0) H->middleCols<3>(bCol) = -G * R.transpose().topRows<2>();
    return true;
}

} // namespace odometry
