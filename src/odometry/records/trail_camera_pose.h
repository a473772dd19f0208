#ifndef ORVANTA_ODOMETRY_RECORDS_TRAIL_CAMERA_POSE_H
#define ORVANTA_ODOMETRY_RECORDS_TRAIL_CAMERA_POSE_H

// The records that pass one track's observations between the pose-trail track
// store and the visual update: which trail pose and camera saw the track, and
// the camera pose of that observation taken from the filter's trail.

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

// Frames of one frame set, indexed by an observation's camera index.
using CameraFrameList = std::vector<const tracker::Frame *>;

// One observation of a track. Pose number 0 is the filter's current pose and
// n >= 1 trail pose n - 1, which is also the track store's entry index. The
// camera is a frame index within the frame set (or, in the track store's
// per-view selection, the view number 0 or 1).
struct PoseCameraPair {
    std::int32_t poseNumber = 0;
    std::uint64_t cameraIndex = 0;
};

// The camera of one observation at its trail pose. A world point X has camera
// coordinates rotation * (X - center).
struct TrailCameraPose {
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // Derivatives of rotation by the trail quaternion's w, x, y, z.
    std::array<Eigen::Matrix3d, 4> rotationDerivatives{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
                                                       Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
    // How the centre moves along the trail quaternion's component k (w, x,
    // y, z): it sits at the IMU minus the turned IMU-to-camera translation.
    Eigen::Vector3d centerTurn(int k) const { return -rotationDerivatives[k].transpose() * imuToCameraTranslation; }
    // Set by the track store when the track was stereo-triangulated at this
    // observation: (x/z, y/z, 1/z) in the camera of the stereo pair's first
    // view, its derivative by the pair's two normalized observations and its
    // covariance.
    bool hasStereoPoint = false;
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

} // namespace odometry

#endif
