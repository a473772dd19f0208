#ifndef ORVANTA_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H
#define ORVANTA_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H

// Small geometric helpers of the map optimiser's problem: weights of
// pose-graph links and priors, tangent bases of directions and the rotation
// of an observed ray.

#include "slam/records/map_links.h"

#include <Eigen/Core>

#include <array>

namespace slam {

// What a link's 18 weights hold: the odometry's uncertainty between its two
// key frames, not its information. The first nine are s·I₃, s the Frobenius
// norm of the orientation quaternion's covariance (a composed link sums
// them), the last nine the position covariance, both column-major.
struct LinkUncertainty {
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    // Of each component of the rotation error, in radians²: a quaternion's
    // vector part is half the rotation vector, and s spreads one variance
    // over three components.
    double angleVariance = 0.0;
};

// False when a value is not finite.
bool linkUncertaintyFromWeights(const LinkWeights &weights, LinkUncertainty &uncertainty);

// The upper-triangular U (6x6, column-major) with UᵀU = informationScale ·
// [P⁻¹/a², 0; 0, I₃/(σ²b²)], P and σ² the link's position covariance and
// angle variance: a and b scale the standard deviations. False (U untouched)
// when the covariance is not finite and positive definite or the scale not
// positive: such a link carries no usable information.
bool sqrtInformationFromLinkWeights(const LinkWeights &weights, float a, float b, float informationScale,
                                    std::array<float, 36> &u);

// The upper-triangular U with UᵀU = Σ⁻¹ of a 3x3 covariance Σ; zero when
// every variance of Σ is +∞ (nothing known). False (U untouched) when Σ is
// neither finite and positive definite nor wholly unknown.
bool sqrtInformationFromCovariance(const Eigen::Matrix3d &covariance, Eigen::Matrix3d &u);

struct KeyFramePrior;

// The square-root information (6x6, column-major; rows 0-2 the position
// residual, which the pose prior states in the prior's own frame, rows 3-5
// the orientation) of an absolute pose prior from its covariances, each
// block's information multiplied by its scale. A prior without orientation
// weighs the orientation zero. False when a covariance is unusable or a
// scale is negative.
bool absolutePriorSqrtInformation(const KeyFramePrior &prior, float positionScale, float orientationScale,
                                  std::array<float, 36> &u);

// Two unit vectors completing the unit direction d to a right-handed frame
// (t₁ = d × e normalised with e the axis of d's smallest component, t₂ = d ×
// t₁), stored t₁ then t₂.
std::array<float, 6> tangentBasis(const Eigen::Vector3f &d);

// The rotation taking the optical axis (0, 0, 1) onto the unit ray of the
// normalised point (identity for rays within 0.001 rad of the axis).
Eigen::Matrix3d opticalAxisToRay(const Eigen::Vector2d &normalized);

} // namespace slam

#endif
