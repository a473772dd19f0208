#ifndef ORVANTA_ODOMETRY_FILTER_EKF_POSE_OVERWRITE_H
#define ORVANTA_ODOMETRY_FILTER_EKF_POSE_OVERWRITE_H

// Replacing one pose of the filter outright, as external resets and heading
// re-initialisation ask: the mean of pose i (-1 the current pose) becomes the
// given position and orientation; the covariance is kept, so the uncertainty
// the filter had about that pose carries over to the new value.

#include <Eigen/Core>

namespace odometry {

class EKF;

// The orientation (w, x, y, z) is normalised; an all-zero one is refused
// ("Orvanta error: ..."), as is a pose index outside the trail.
void overwritePose(EKF &ekf, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int i);

} // namespace odometry

#endif
