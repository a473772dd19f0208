/*
 * Turns the filter's state and a key frame's two poses into numbers for SLAM and for the outputs:
 * the step of the alignment towards the map, the camera's motion, the uncertainty of one trail
 * pose given another, and a candidate's score. followKeyFrame builds a target from the two poses,
 * lets followAlignment choose the step, and writes it back only if something moved. The camera
 * motion has the form that the candidate score takes as input. No state is held here; the
 * alignment lives in the transformer.
 */
#include "odometry/slambridge/slam_key_frame_inputs.h"

#include "odometry/filter/ekf.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "tracker/camera/camera.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

namespace odometry {
namespace {

constexpr double ALIGN_AT_ONCE_METRES = 0.3;

} // namespace

bool followKeyFrame(CoordinateTransformer &transformer, const Eigen::Matrix4d &odometryPose,
                    const Eigen::Matrix4d &mapPose, const KeyFrameFollowing &following) {
    const Eigen::Matrix4d target = keyFrameMapToOdometry(odometryPose, mapPose).inverse(); // odometry to map
    // The pose reads world to camera, so the translation of its inverse is the camera's place in
    // odometry coordinates, which is the side the odometry-to-map alignments take.
    const Eigen::Vector3d centre = odometryPose.inverse().topRightCorner<3, 1>();
    const AlignmentStep step = followAlignment(transformer.odometryToMap(), target, centre, following);
    if (step.moved) transformer.updateAlignment(step.alignment.inverse(), step.alignment);
    return step.atOnce;
}

AlignmentStep followAlignment(const Eigen::Matrix4d &current, const Eigen::Matrix4d &target,
                              const Eigen::Vector3d &centre, const KeyFrameFollowing &following) {
    AlignmentStep step;
    const Eigen::Vector3d now = current.topLeftCorner<3, 3>() * centre + current.topRightCorner<3, 1>();
    const Eigen::Vector3d wanted = target.topLeftCorner<3, 3>() * centre + target.topRightCorner<3, 1>();
    // Only the displacement at the camera is judged: a target that differs by a rotation about
    // that point alone does not count as far off.
    if ((wanted - now).norm() > ALIGN_AT_ONCE_METRES) {
        step.alignment = target;
        step.atOnce = true;
        step.moved = true;
        return step;
    }
    const double offset = (wanted - now).norm();
    // With share 0.25, margin 0.1 and offset 0.2 this gives 0.25 * (1 - 0.5) = 0.125, which moves
    // the camera 0.025 m, a quarter of the 0.1 m beyond the margin. With a margin of zero or more,
    // a zero offset fails the comparison and so is never a divisor.
    const double share = offset > following.margin ? following.share * (1.0 - following.margin / offset) : 0.0;
    step.alignment = current;
    if (share <= 0.0) return step;
    // Blended about the camera, so that turning the alignment does not
    // swing the camera's position.
    const Eigen::Quaterniond from(Eigen::Matrix3d(current.topLeftCorner<3, 3>()));
    const Eigen::Quaterniond to(Eigen::Matrix3d(target.topLeftCorner<3, 3>()));
    const Eigen::Matrix3d rotation = from.slerp(share, to).normalized().toRotationMatrix();
    step.alignment = Eigen::Matrix4d::Identity();
    step.alignment.topLeftCorner<3, 3>() = rotation;
    // Solved from where the centre has to land: rotation * centre plus this translation is now +
    // share * (wanted - now), whatever the rotation.
    step.alignment.topRightCorner<3, 1>() = now + share * (wanted - now) - rotation * centre;
    step.moved = true;
    return step;
}

Eigen::Matrix4d keyFrameMapToOdometry(const Eigen::Matrix4d &odometryPose, const Eigen::Matrix4d &mapPose) {
    return odometryPose.inverse() * mapPose;
}

slam::Slam::Input::CameraMotion cameraMotionAt(const EKF &filter, const Eigen::Vector3d &gyroscope,
                                               const Eigen::Matrix4d &imuToCamera) {
    // The filter's orientation reads world to IMU; its transpose turns IMU
    // vectors into world ones.
    const util::QuaternionWxyz q(filter.orientation());
    const Eigen::Matrix3d imuToWorld = util::quaternionToRotationMatrix(q).transpose();
    const Eigen::Matrix3d m = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d cameraInImu = -m.transpose() * imuToCamera.topRightCorner<3, 1>();
    const Eigen::Vector3d omega = imuToWorld * (gyroscope - filter.biasGyroscopeAdditive());
    // The camera sits off the IMU, so turning adds omega x arm to its velocity. The arm is turned
    // into world axes first, because omega and the filter's velocity are in them.
    const Eigen::Vector3d velocity = filter.velocity() + omega.cross(imuToWorld * cameraInImu);
    const Eigen::Matrix3d worldToCamera =
        util::composePoseMatrix(filter.position(), q, imuToCamera).topLeftCorner<3, 3>().transpose();
    slam::Slam::Input::CameraMotion motion;
    motion.angularVelocity = worldToCamera * omega;
    motion.velocity = worldToCamera * velocity;
    return motion;
}

Eigen::Matrix<double, 3, 6> trailLinkUncertainty(const EKF &filter, int a, int b,
                                                 const Eigen::Matrix3d &imuRotationToCamera) {
    const Eigen::MatrixXd &sigma = filter.covarianceRef();
    const EKFStateIndex &index = filter.stateIndex();
    const int ia = index.positionIndex(a), ib = index.positionIndex(b);
    const Eigen::Matrix<double, 7, 7> aa = sigma.block<7, 7>(ia, ia);
    const Eigen::Matrix<double, 7, 7> ab = sigma.block<7, 7>(ia, ib);
    const Eigen::Matrix<double, 7, 7> bb = sigma.block<7, 7>(ib, ib);
    // The Schur complement: what stays uncertain in pose a once pose b is known. The transpose of
    // ab stands in for the b-a block because a covariance is symmetric.
    const Eigen::Matrix<double, 7, 7> s = aa - ab * bb.partialPivLu().solve(ab.transpose());

    const util::QuaternionWxyz qb = filter.poseOrientation(b);
    const Eigen::Matrix3d c = imuRotationToCamera * util::quaternionToRotationMatrix(qb);
    Eigen::Matrix<double, 3, 6> out;
    // The quaternion's four entries follow the three of the position, hence the offset 3. Their
    // block enters through its norm alone, so the three axes get the same value and no direction
    // is kept.
    out.leftCols<3>() = s.block<4, 4>(3, 3).norm() * Eigen::Matrix3d::Identity();
    out.rightCols<3>() = c * s.topLeftCorner<3, 3>() * c.transpose();
    return out;
}

float keyFrameCandidateScore(const std::vector<tracker::Feature> &features, const tracker::Camera &camera,
                             const slam::Slam::Input::CameraMotion &motion) {
    double sum = 0.0;
    int count = 0;
    for (const tracker::Feature &feature : features) {
        if (feature.depth < 2e-6f) continue;
        Eigen::Vector3d ray;
        const Eigen::Vector2d pixel(feature.point[0].x, feature.point[0].y);
        if (!camera.pixelToRay(pixel, ray)) continue;
        const Eigen::Vector3d p = double(feature.depth) * ray;
        if (p.z() < 1e-6) continue;
        // A still point moves against the camera when seen from it. Only x and y are divided by
        // the depth, so the image motion caused by a changing depth is left out. With velocity
        // (0.2, 0, 0), no rotation and a point at depth 2, the motion is 0.1 and the score -5.
        const Eigen::Vector3d flow = -(motion.velocity + motion.angularVelocity.cross(p));
        sum += (flow.head<2>() / p.z()).norm();
        ++count;
    }
    if (count == 0) return -1000000.0f;
    return static_cast<float>(-50.0 * sum / count);
}

} // namespace odometry
