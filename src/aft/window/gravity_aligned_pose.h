#ifndef ORVANTA_AFT_WINDOW_GRAVITY_ALIGNED_POSE_H
#define ORVANTA_AFT_WINDOW_GRAVITY_ALIGNED_POSE_H

// The pose of the first key frame of a sliding window: at the reference
// position, tilted so that the measured specific force points up, and headed
// as the reference orientation.

#include "util/math/se3.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace aft {

// Body to world. A specific force that is zero or not finite carries no
// tilt: the reference orientation's heading is kept without tilt.
util::SE3d gravityAlignedPose(const Eigen::Vector3d &position, const Eigen::Quaternionf &orientation,
                              const Eigen::Vector3f &specificForce);

} // namespace aft

#endif
