/*
 * Lets a test play the motion estimator: it writes IMU poses and track positions into plain
 * fields, and the overridden callbacks answer from them. Both pose callbacks go through one
 * helper, so the previous and the current pose follow the same convention. Nothing is cached, so a
 * changed field counts from the next call on.
 */
#ifndef ORVANTA_TESTS_ODOMETRY_BACKEND_CALLBACKS_DOUBLE_H
#define ORVANTA_TESTS_ODOMETRY_BACKEND_CALLBACKS_DOUBLE_H

#include "odometry/records/optical_flow_predictor_callbacks.h"
#include "util/math/pose_math.h"

#include <Eigen/Core>

#include <map>

namespace test {

// Device poses the test sets (IMU-to-world rotation and position, previous
// and current) and track positions it knows.
struct CallbacksDouble : odometry::OpticalFlowPredictorCallbacks {
    Eigen::Matrix3d previousRotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d previousPosition = Eigen::Vector3d::Zero();
    Eigen::Matrix3d currentRotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d currentPosition = Eigen::Vector3d::Zero();
    std::map<int, Eigen::Vector3d> tracks;

    static Eigen::Matrix4d cameraToWorld(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position,
                                         const Eigen::Matrix4d &imuToCamera) {
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = rotation;
        imuToWorld.topRightCorner<3, 1>() = position;
        // A point in camera coordinates goes to the IMU first and from there to the world, so the
        // calibration is inverted and stands on the right.
        return imuToWorld * util::invertTransform(imuToCamera);
    }

    bool predictionAvailable() const override { return true; }
    Eigen::Matrix4d predictedCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        return cameraToWorld(currentRotation, currentPosition, imuToCamera);
    }
    Eigen::Matrix4d lastFrameCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        return cameraToWorld(previousRotation, previousPosition, imuToCamera);
    }
    bool trackPosition(int trackId, bool, double, double, double, Eigen::Vector3d &world) const override {
        auto it = tracks.find(trackId);
        // For an unknown id `world` keeps the caller's value.
        if (it == tracks.end()) return false;
        world = it->second;
        return true;
    }
};

} // namespace test

#endif
