/*
 * Derives camera and body poses, and a track's position, from the adapter's indexed pose
 * accessors. The camera poses all go through cameraPoseAt, where index -1 is the current pose and
 * 0 the newest trail pose, and the world-to-camera forms are their inverses.
 */
#include "odometry/records/vio_adapter.h"

#include "parameters/parameters.h"
#include "util/math/pose_math.h"

#include <cmath>

namespace odometry {

VioAdapter::~VioAdapter() = default;

Eigen::Matrix4d VioAdapter::cameraPoseAt(const Eigen::Matrix4d &imuToCamera, int i) const {
    return util::composePoseMatrix(posePosition(i), poseOrientation(i), imuToCamera);
}

Eigen::Matrix4d VioAdapter::predictedCameraPose(const Eigen::Matrix4d &imuToCamera) const {
    return cameraPoseAt(imuToCamera, -1);
}

Eigen::Matrix4d VioAdapter::lastFrameCameraPose(const Eigen::Matrix4d &imuToCamera) const {
    return cameraPoseAt(imuToCamera, 0);
}

bool VioAdapter::trackPositionFromParameters(int trackId, const Parameters &parameters, bool storedOnly,
                                             Eigen::Vector3d &out) const {
    const double minDistance = parameters.core.minTriangulationDistance;
    // The first flag is set only without stereo and when the caller accepts more than stored
    // positions. The minimum distance fills two arguments.
    return trackPosition(trackId, !parameters.tracker.useStereo && !storedOnly, minDistance, minDistance,
                         parameters.core.maxTriangulationDistance, out);
}

Eigen::Matrix4d VioAdapter::currentPoseMatrix() const {
    // The identity stands in for the camera transform, so the result is the pose of the IMU
    // itself.
    return util::composePoseMatrix(posePosition(-1), poseOrientation(-1), Eigen::Matrix4d::Identity());
}

Eigen::Matrix4d VioAdapter::predictedWorldToCamera(const Eigen::Matrix4d &imuToCamera) const {
    return util::invertTransform(predictedCameraPose(imuToCamera));
}

Eigen::Matrix4d VioAdapter::lastFrameWorldToCamera(const Eigen::Matrix4d &imuToCamera) const {
    return util::invertTransform(lastFrameCameraPose(imuToCamera));
}

} // namespace odometry
