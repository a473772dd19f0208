// The window's adjustment with the second camera's extrinsic free, started
// from a calibration with a 2 cm / 1 degree error in it, over exact stereo
// tracks and exact IMU readings: the free extrinsic must never run away, and
// where the motion shows it, it must come closer to the truth.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace stereo_window;

// The rig standing still at one pose: the readings are gravity alone.
struct StillMotion {
    imu_motion::TrueState at(double) const {
        imu_motion::TrueState s;
        s.position = Eigen::Vector3d(0.3, -0.2, 1.1);
        s.velocity = s.acceleration = s.rate = Eigen::Vector3d::Zero();
        s.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()));
        s.force = s.orientation.toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, double(imu_motion::GRAVITY));
        return s;
    }
    std::array<float, 6> reading(double t) const {
        const imu_motion::TrueState s = at(t);
        return {0.0f, 0.0f, 0.0f, float(s.force.x()), float(s.force.y()), float(s.force.z())};
    }
};

// Camera 1's extrinsic error as (centre distance in metres, angle in degrees).
std::pair<double, double> extrinsicError(const util::SE3d &found, const Eigen::Matrix4d &truth) {
    const util::SE3d expected = util::SE3d::fromMatrix(truth);
    const double distance = (found.inverse().translation() - expected.inverse().translation()).norm();
    const double angle = Eigen::AngleAxisd(found.rotation() * expected.rotation().inverse()).angle() * 180.0 / M_PI;
    return {distance, angle};
}

// 2 cm along camera 1's x (the baseline) and 1 degree about a tilted axis.
Eigen::Matrix4d calibrationError() {
    Eigen::Matrix4d error = Eigen::Matrix4d::Identity();
    error.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 180.0, Eigen::Vector3d(1, 1, 0).normalized()).matrix();
    error.topRightCorner<3, 1>() = Eigen::Vector3d(0.02, 0.0, 0.0);
    return error;
}

// Key frames every 0.1 s with the window's own settings (one solver
// iteration per adjustment); returns camera 1's extrinsic error at the end
// and the largest centre distance on the way.
template <class Motion>
std::array<double, 3> runWindow(const Motion &motion, const std::vector<Eigen::Vector3d> &points, int keyFrames) {
    StereoRig rig(0.08, calibrationError());
    odometry::Parameters parameters;
    parameters.core.gravity = imu_motion::GRAVITY;
    parameters.slam.useAft = true;
    parameters.slam.optimizeCameraTranslation = true;
    parameters.slam.optimizeCameraRotation = true;
    StereoWindowRun window(parameters);
    slam::Map &map = *window.map;
    double largest = 0.0;
    makeKeyFrames(window, rig, motion, points, keyFrames, [&] {
        window.settle(1);
        largest = std::max(largest, extrinsicError(map.camera(1).pose, rig.imuToCamera[1]).first);
    });
    const auto [distance, angle] = extrinsicError(map.camera(1).pose, rig.imuToCamera[1]);
    return {distance, angle, largest};
}

// In front of the still rig: camera x is the IMU's -y, so the points lie
// ahead along the IMU's x at 2 to 8 m.
std::vector<Eigen::Vector3d> pointsAheadOf(const StillMotion &motion, int count) {
    std::mt19937 engine(5);
    std::uniform_real_distribution<double> ahead(2.0, 8.0), side(-2.0, 2.0), up(-1.2, 1.2);
    const util::SE3d pose = imu_motion::poseOf(motion.at(0.0));
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) points.push_back(pose * Eigen::Vector3d(ahead(engine), side(engine), up(engine)));
    return points;
}

TEST(StereoWindowExtrinsic, AStillRigLeavesTheUnseenBaselineWhereTheCalibrationPutIt) {
    // Standing still, nothing tells the baseline's length from the points'
    // depths: the free translation has no reason to move far, and must not.
    const StillMotion still;
    const auto [distance, angle, largest] = runWindow(still, pointsAheadOf(still, 120), 40);
    EXPECT_LT(largest, 0.03);
    EXPECT_LT(angle, 1.0);
}

TEST(StereoWindowExtrinsic, AMovingRigBringsTheExtrinsicCloserToTheTruth) {
    const imu_motion::CircleMotion circle;
    const auto [distance, angle, largest] = runWindow(circle, cylinderPoints(7, 150), 40);
    EXPECT_LT(largest, 0.03);
    EXPECT_LT(distance, 0.02);
    EXPECT_LT(angle, 0.5);
}

} // namespace
