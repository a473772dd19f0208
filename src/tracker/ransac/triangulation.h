#ifndef ORVANTA_TRACKER_RANSAC_TRIANGULATION_H
#define ORVANTA_TRACKER_RANSAC_TRIANGULATION_H

// Closed-form triangulation of one point seen by two cameras of known
// relative pose.

#include <Eigen/Core>

namespace odometry {

using TwoViewJacobian = Eigen::Matrix<double, 3, 4>;

// pointA and pointB are normalised image points (plane z = 1) in cameras A
// and B; `transform` maps camera B's coordinates into camera A's (only its
// upper three rows are read). On success inverseDepthPoint is (X/Z, Y/Z, 1/Z)
// of the point in camera A.
//
// False without writing anything when the baseline is shorter than 1 mm, the
// rays are parallel or they do not meet in front of both cameras. False with
// the outputs written when a result is not finite.
//
// With `covariance`, also the 3x4 derivative of inverseDepthPoint by
// (pointA.x, pointA.y, pointB.x, pointB.y) into `jacobian` (when given) and
// the covariance jacobian * jacobianᵀ for unit noise on those coordinates.
bool triangulateTwoViews(const Eigen::Vector2d &pointA, const Eigen::Vector2d &pointB, const Eigen::Matrix4d &transform,
                         Eigen::Vector3d &inverseDepthPoint, Eigen::Matrix3d *covariance = nullptr,
                         TwoViewJacobian *jacobian = nullptr);

} // namespace odometry

#endif
