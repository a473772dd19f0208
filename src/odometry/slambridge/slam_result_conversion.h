#ifndef ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_RESULT_CONVERSION_H
#define ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_RESULT_CONVERSION_H

// SLAM's result as the visual update reads it: the map points with their
// observations and the key frames with their poses and key points.

#include "odometry/update/visual_update.h"
#include "slam/records/slam_input.h"

#include <Eigen/Core>

#include <vector>

namespace odometry {

// `out` is refilled; its lists keep their storage. Points and poses are
// carried into the filter's coordinates by `mapToOdometry`: the filter
// measures them against its own poses, and a map some way off its world
// (a session over a saved map) would otherwise pull it by that offset.
void slamCorrectionOf(const slam::Slam::Result &result, const Eigen::Matrix4d &mapToOdometry, SlamCorrection &out);

// The result's map point as the odometry keeps it, its position moved by
// `mapToOdometry`.
void slamTrackPointOf(const slam::Slam::Result::MapPoint &point, const Eigen::Matrix4d &mapToOdometry,
                      SlamTrackPoint &out);

} // namespace odometry

#endif
