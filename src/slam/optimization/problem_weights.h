#ifndef ORVANTA_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H
#define ORVANTA_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H

// Small geometric helpers of the map optimiser's problem: weights of
// pose-graph links and priors, tangent bases of directions and the rotation
// of an observed ray.

#include "slam/records/map_links.h"

#include <Eigen/Core>

#include <array>

namespace slam {

// The upper-triangular U (6x6, column-major) with UᵀU = [B/a², 0; 0,
// (‖A‖_F/b²)·I₃], A and B the first and last nine weights as column-major
// 3x3 matrices. False (U untouched) when that matrix is not positive
// definite or not finite: such a link carries no usable information.
bool sqrtInformationFromWeights(const LinkWeights &weights, float a, float b, std::array<float, 36> &u);

// Two unit vectors completing the unit direction d to a right-handed frame
// (t₁ = d × e normalised with e the axis of d's smallest component, t₂ = d ×
// t₁), stored t₁ then t₂.
std::array<float, 6> tangentBasis(const Eigen::Vector3f &d);

// The rotation taking the optical axis (0, 0, 1) onto the unit ray of the
// normalised point (identity for rays within 0.001 rad of the axis).
Eigen::Matrix3d opticalAxisToRay(const Eigen::Vector2d &normalized);

} // namespace slam

#endif
