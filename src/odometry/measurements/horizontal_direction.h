#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_HORIZONTAL_DIRECTION_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_HORIZONTAL_DIRECTION_H

// The predicted compass direction of a device vector, for the heading
// measurements of the filter.

#include <Eigen/Core>

namespace odometry {

// Below this length of the horizontal part (of a device vector rotated into
// the world) its direction is not trusted.
constexpr double MIN_HORIZONTAL_LENGTH = 0.01;

// u ← the unit (east, north) direction of R(q)ᵀ v. When H is given it
// becomes 2 × max(qCol + 4, bCol + 3) with the derivatives of u by the four
// quaternion components at qCol and, when bCol ≥ 0, by a bias b at bCol for
// v = reading − b. False, and nothing written, when the horizontal part is
// shorter than MIN_HORIZONTAL_LENGTH.
bool predictHorizontalDirection(const Eigen::Vector3d &v, const Eigen::Vector4d &q, Eigen::Vector2d &u, int qCol,
                                Eigen::MatrixXd *H, int bCol);

} // namespace odometry

#endif
