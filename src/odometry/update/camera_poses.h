#ifndef ORVANTA_ODOMETRY_UPDATE_CAMERA_POSES_H
#define ORVANTA_ODOMETRY_UPDATE_CAMERA_POSES_H

// The cameras of a track's observations, placed at the filter's trail poses:
// centre, world-to-camera rotation and the rotation's derivatives by the trail
// quaternion, as the measurement models and the projection Jacobian use them.

#include "odometry/records/trail_camera_pose.h"

#include <Eigen/Core>

#include <vector>

namespace odometry {

class EKF;

// One record per observation, in order, into `cameraPoses` (emptied first,
// its capacity kept). The trail quaternion is used as stored: a quaternion of
// norm s gives s² times a rotation. A camera index beyond the frame list is
// std::out_of_range ("invalid vector subscript"); an empty frame slot is the
// internal error "x:112". Records appended before an error stay.
void collectCameraPoses(const EKF &ekf, const CameraFrameList &frames, const std::vector<PoseCameraPair> &observations,
                        std::vector<TrailCameraPose> &cameraPoses);

// The records' centres, rotations and derivatives moved to the trail poses'
// first estimates (EKF::poseFirstEstimatePosition); the stereo points the
// track store copied in stay. Records beyond the observations are left alone.
void placeAtFirstEstimates(const EKF &ekf, const CameraFrameList &frames,
                           const std::vector<PoseCameraPair> &observations, std::vector<TrailCameraPose> &cameraPoses);

// Centre and rotation of one observation, equal to those collectCameraPoses
// gives, without the derivatives.
void computeCameraPose(const EKF &ekf, const CameraFrameList &frames, const PoseCameraPair &observation,
                       Eigen::Vector3d &center, Eigen::Matrix3d &rotation);

// True when some camera sees the point at negative depth; depth exactly zero
// is not behind.
bool isBehindAnyCamera(const Eigen::Vector3d &point, const std::vector<TrailCameraPose> &cameraPoses);

} // namespace odometry

#endif
