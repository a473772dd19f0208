#ifndef ORVANTA_TRACKER_RANSAC_TRACK_RANSAC_DECISION_H
#define ORVANTA_TRACKER_RANSAC_TRACK_RANSAC_DECISION_H

// How the single-camera check weighs its two models against each other.

#include "tracker/ransac/track_ransac.h"

#include <cstddef>
#include <cstdint>

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

// A pure rotation explains so many of the n tracks that the relative pose is
// not worth estimating.
bool rotationDominates(std::uint64_t rotationInliers, std::size_t n, const odometry::ParametersTracker &parameters);

// ROTATION, RELATIVE_POSE or NONE: the model whose record decides, given
// which estimations ran (ok) and their inlier counts out of n tracks.
RansacPipeline::Model chooseTwoViewModel(bool rotationOk, std::uint64_t rotationInliers, bool relativeOk,
                                         std::uint64_t relativeInliers, std::size_t n,
                                         const odometry::ParametersTracker &parameters);

} // namespace tracker

#endif
