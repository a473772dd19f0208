#ifndef ORVANTA_ODOMETRY_BACKEND_SLAM_RESULT_CONVERSION_H
#define ORVANTA_ODOMETRY_BACKEND_SLAM_RESULT_CONVERSION_H

// SLAM's result as the visual update reads it: the map points with their
// observations and the key frames with their poses and key points, all in
// SLAM's map coordinates.

#include "odometry/update/visual_update.h"
#include "slam/records/slam_input.h"

#include <Eigen/Core>

#include <vector>

namespace odometry {

// `out` is refilled; its lists keep their storage.
void slamCorrectionOf(const slam::Slam::Result &result, SlamCorrection &out);

// The result's map point as the odometry keeps it, its position moved by
// `mapToOdometry`.
void slamTrackPointOf(const slam::Slam::Result::MapPoint &point, const Eigen::Matrix4d &mapToOdometry,
                      SlamTrackPoint &out);

} // namespace odometry

#endif
