#ifndef ORVANTA_TESTS_ODOMETRY_UPDATE_TRAIL_SCENE_H
#define ORVANTA_TESTS_ODOMETRY_UPDATE_TRAIL_SCENE_H

// A filter whose trail poses the test places by hand, seen through two
// cameras (a stereo pair), and the camera poses of a track's observations at
// those poses. Derivatives are checked by moving the filter state itself.

#include "odometry/filter/ekf.h"
#include "odometry/update/camera_poses.h"
#include "parameters/parameters.h"

#include "support/test_frame.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace update_test {

using odometry::PoseCameraPair;
using odometry::TrailCameraPose;

inline Eigen::Vector2d project(const TrailCameraPose &camera, const Eigen::Vector3d &world) {
    const Eigen::Vector3d y = camera.rotation * (world - camera.center);
    return y.head<2>() / y.z();
}

class TrailScene {
public:
    // With `offsetCameras` false both cameras sit at the IMU (zero
    // translations), so that a change of orientation leaves every camera
    // centre where it is.
    explicit TrailScene(bool offsetCameras = true) : left(640, 480, 0), right(640, 480, 1) {
        ekf = odometry::EKF::build(parameters);
        state = ekf->stateRef();
        Eigen::Matrix4d imuToLeft = Eigen::Matrix4d::Identity();
        imuToLeft.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.3, -1, 0.2).normalized()).toRotationMatrix();
        Eigen::Matrix4d imuToRight = imuToLeft;
        if (offsetCameras) {
            imuToLeft.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, 0.02, -0.03);
            imuToRight.block<3, 1>(0, 3) = Eigen::Vector3d(-0.07, 0.02, -0.03);
        }
        left.imuToCameraMatrix = imuToLeft;
        right.imuToCameraMatrix = imuToRight;
        frames = {&left, &right};
    }

    int positionIndex(int poseNumber) const { return ekf->stateIndex().positionIndex(poseNumber - 1); }
    int orientationIndex(int poseNumber) const { return ekf->stateIndex().orientationIndex(poseNumber - 1); }

    // Puts the IMU of the pose so that the left camera sits near `center` and
    // looks at `target`; the quaternion is stored times `quaternionScale`.
    void placePose(int poseNumber, const Eigen::Vector3d &center, const Eigen::Vector3d &target,
                   double quaternionScale = 1.0) {
        const Eigen::Vector3d z = (target - center).normalized();
        // Image y points along world -y where it can (the scenes look along +z).
        Eigen::Vector3d x = (-Eigen::Vector3d::UnitY()).cross(z);
        if (x.norm() < 1e-6) x = Eigen::Vector3d::UnitX();
        x.normalize();
        Eigen::Matrix3d worldToCamera;
        worldToCamera.row(0) = x;
        worldToCamera.row(1) = z.cross(x);
        worldToCamera.row(2) = z;
        const Eigen::Matrix3d imuToCamera = left.imuToCameraMatrix.topLeftCorner<3, 3>();
        const Eigen::Quaterniond worldToImu(imuToCamera.transpose() * worldToCamera);
        state.segment<3>(positionIndex(poseNumber)) =
            center + worldToCamera.transpose() * left.imuToCameraMatrix.block<3, 1>(0, 3);
        state.segment<4>(orientationIndex(poseNumber)) =
            quaternionScale * Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
    }

    std::vector<TrailCameraPose> cameraPoses(const std::vector<PoseCameraPair> &observations,
                                             const Eigen::VectorXd &at) {
        ekf->setState(at);
        std::vector<TrailCameraPose> poses;
        odometry::collectCameraPoses(*ekf, frames, observations, poses);
        return poses;
    }
    std::vector<TrailCameraPose> cameraPoses(const std::vector<PoseCameraPair> &observations) {
        return cameraPoses(observations, state);
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    test::TestFrame left, right;
    odometry::CameraFrameList frames;
    Eigen::VectorXd state;
};

// A track seen from the left camera of trail poses 1..`poses` on an arc of
// `radius` around the origin, looking at `target`, and from the right camera
// at pose numbers listed in `stereoPoses`, in pose order.
inline std::vector<PoseCameraPair> placeArc(TrailScene &scene, int poses, const std::vector<int> &stereoPoses,
                                            double radius = 1.0, const Eigen::Vector3d &target = {0, 0, 6}) {
    std::vector<PoseCameraPair> observations;
    for (int n = 0; n < poses; ++n) {
        const double angle = 0.6 * n / std::max(1, poses - 1) - 0.3;
        const Eigen::Vector3d center(radius * std::sin(angle), 0.2 * std::cos(3 * angle),
                                     radius * (1 - std::cos(angle)));
        scene.placePose(n, center, target);
        observations.push_back({n, 0});
        for (int s : stereoPoses)
            if (s == n) observations.push_back({n, 1});
    }
    return observations;
}

} // namespace update_test

#endif
