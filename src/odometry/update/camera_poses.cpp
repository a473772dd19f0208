/*
 * Combines the filter's trail poses with each frame's IMU-to-camera transform into camera centres
 * and world-to-camera rotations. Each placement first reads one pose, at its current or first
 * estimate, and then composes it with the transform; the record-filling paths add the rotation's
 * derivatives by the quaternion. Records are collected at the current estimates and can then be
 * moved in place to the first estimates. No state is kept between calls.
 */
#include "odometry/update/camera_poses.h"

#include "odometry/filter/ekf.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"

#include <algorithm>

namespace odometry {
namespace {

// Holds its parts by value: the transform's blocks come from a matrix local to trailPose, so
// references to them would dangle.
struct TrailPose {
    Eigen::Vector3d position;
    util::QuaternionWxyz orientation;
    Eigen::Matrix3d imuToCameraRotation;
    Eigen::Vector3d imuToCameraTranslation;
};

TrailPose trailPose(const EKF &ekf, const CameraFrameList &frames, const PoseCameraPair &observation,
                    bool firstEstimate = false) {
    const tracker::Frame *frame = util::at(frames, observation.cameraIndex);
    ORVANTA_ASSERT(frame != nullptr, 112);
    const Eigen::Matrix4d imuToCamera = frame->imuToCamera();
    // Pose numbers are one higher than the filter's indices: pose number 5 reads index 4.
    const int pose = observation.poseNumber - 1;
    if (firstEstimate)
        return {ekf.poseFirstEstimatePosition(pose), ekf.poseFirstEstimateOrientation(pose),
                imuToCamera.topLeftCorner<3, 3>(), imuToCamera.block<3, 1>(0, 3)};
    return {ekf.posePosition(pose), ekf.poseOrientation(pose), imuToCamera.topLeftCorner<3, 3>(),
            imuToCamera.block<3, 1>(0, 3)};
}

// A = R_c R(q) and c = p - Aᵀ t: camera coordinates of X are A (X - c).
void placeCamera(const TrailPose &pose, const Eigen::Matrix3d &imuRotation, Eigen::Vector3d &center,
                 Eigen::Matrix3d &rotation) {
    // The rotation must be written first, as the centre is computed from it. With identity
    // rotations, p = (1, 0, 0) and t = (0, 0, 0.1), the centre is (1, 0, -0.1).
    rotation = pose.imuToCameraRotation * imuRotation;
    center = pose.position - rotation.transpose() * pose.imuToCameraTranslation;
}

void placeWithDerivatives(const TrailPose &pose, TrailCameraPose &camera) {
    Eigen::Matrix<double, 3, 12> derivatives;
    util::quaternionToRotationMatrixDerivative(pose.orientation, derivatives);
    // The same rotation matrix as computeCameraPose, bit for bit.
    placeCamera(pose, util::quaternionToRotationMatrix(pose.orientation), camera.center, camera.rotation);
    // The 3 x 12 matrix holds one 3 x 3 block per quaternion component, so k = 2 takes columns 6
    // to 8. The IMU-to-camera rotation does not depend on the quaternion and simply multiplies
    // each block.
    for (int k = 0; k < 4; ++k)
        camera.rotationDerivatives[k] = pose.imuToCameraRotation * derivatives.middleCols<3>(3 * k);
    // Kept because the centre also turns with the quaternion, by -(∂A/∂q)ᵀ t, which needs t.
    camera.imuToCameraTranslation = pose.imuToCameraTranslation;
}

} // namespace

void collectCameraPoses(const EKF &ekf, const CameraFrameList &frames, const std::vector<PoseCameraPair> &observations,
                        std::vector<TrailCameraPose> &cameraPoses) {
    cameraPoses.clear();
    for (const PoseCameraPair &observation : observations) {
        // Read before the record is appended, so an error here leaves no half-filled record
        // behind.
        const TrailPose pose = trailPose(ekf, frames, observation);
        TrailCameraPose &camera = cameraPoses.emplace_back();
        placeWithDerivatives(pose, camera);
        camera.hasStereoPoint = false;
    }
}

void placeAtFirstEstimates(const EKF &ekf, const CameraFrameList &frames,
                           const std::vector<PoseCameraPair> &observations, std::vector<TrailCameraPose> &cameraPoses) {
    // A surplus on either side is skipped: 5 observations and 3 records move 3 records.
    const std::size_t n = std::min(observations.size(), cameraPoses.size());
    for (std::size_t i = 0; i < n; ++i)
        placeWithDerivatives(trailPose(ekf, frames, observations[i], true), cameraPoses[i]);
}

void computeCameraPose(const EKF &ekf, const CameraFrameList &frames, const PoseCameraPair &observation,
                       Eigen::Vector3d &center, Eigen::Matrix3d &rotation) {
    const TrailPose pose = trailPose(ekf, frames, observation);
    placeCamera(pose, util::quaternionToRotationMatrix(pose.orientation), center, rotation);
}

bool isBehindAnyCamera(const Eigen::Vector3d &point, const std::vector<TrailCameraPose> &cameraPoses) {
    for (const TrailCameraPose &camera : cameraPoses) {
        // Row 2 of the rotation is the camera's viewing axis in world coordinates, so this product
        // is the depth alone. A camera at z = 1 looking along +z sees a point at z = 0.5 at depth
        // -0.5, which is behind. A NaN depth fails the comparison and does not count as behind.
        if (camera.rotation.row(2).dot(point - camera.center) < 0) return true;
    }
    return false;
}

} // namespace odometry
