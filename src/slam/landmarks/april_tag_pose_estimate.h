#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_POSE_ESTIMATE_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_POSE_ESTIMATE_H

// The AprilTag library's pose estimate of one tag from its corners in
// normalised image coordinates (x / z, y / z of the camera's rays), so that
// it holds for any camera model, fisheye ones included.

#include "util/math/se3.h"

#include <Eigen/Core>

#include <array>

namespace slam {

// Camera coordinates into tag coordinates for a tag of side `size` whose
// corners 0..3 (the library's order) are seen at `corners`; false when the
// corners give no finite pose.
bool estimateAprilTagPose(const std::array<Eigen::Vector2d, 4> &corners, double size, util::SE3d &cameraToTag);

} // namespace slam

#endif
