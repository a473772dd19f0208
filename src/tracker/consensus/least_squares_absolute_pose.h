#ifndef ORVANTA_TRACKER_CONSENSUS_LEAST_SQUARES_ABSOLUTE_POSE_H
#define ORVANTA_TRACKER_CONSENSUS_LEAST_SQUARES_ABSOLUTE_POSE_H

// Direct least-squares pose of a calibrated camera from n >= 4 matches. The
// translation is eliminated in closed form; every stationary point of the
// remaining quartic in the rotation's Cayley parameters is found at once as
// an eigenvector of a 27 x 27 matrix reduced from a 120 x 120 elimination
// template. Candidates that put a world point behind the camera are dropped.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include <vector>

namespace consensus {

using QuaternionList = std::vector<Eigen::Quaterniond, Eigen::aligned_allocator<Eigen::Quaterniond>>;

// Appends zero to 27 candidates: a world point X is seen at R(q) X + t in the
// camera. `features` are normalised image points (ray (x, y, 1)); only the
// first features.size() world points are read. The linear form that tells
// the roots apart has coefficients 100 * random. Candidates with non-finite
// values are never appended, so degenerate input gives an empty result.
void solveAbsolutePose(const std::vector<Eigen::Vector2d> &features, const std::vector<Eigen::Vector3d> &worldPoints,
                       const Eigen::Vector4d &random, QuaternionList *rotations,
                       std::vector<Eigen::Vector3d> *translations);

// I ⊗ Xᵀ: times the row-major entries of a rotation R it gives R X.
Eigen::Matrix<double, 3, 9> pointKroneckerMatrix(const Eigen::Vector3d &point);

// The 120 x 120 elimination template of the gradient cubics and the linear form u.
Eigen::MatrixXd absolutePoseResultantMatrix(const double g1[20], const double g2[20], const double g3[20],
                                            const Eigen::Vector4d &u);

} // namespace consensus

#endif
