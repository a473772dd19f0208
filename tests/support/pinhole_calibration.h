#ifndef ORVANTA_TESTS_SUPPORT_PINHOLE_CALIBRATION_H
#define ORVANTA_TESTS_SUPPORT_PINHOLE_CALIBRATION_H

// Calibration of a distortion-free pinhole camera with a 400 px focal
// length on a 640 x 480 image, for tests and benchmarks of the session.

#include "calibration/camera_calibration.h"

#include <Eigen/Core>

namespace test {

inline api::CameraCalibration pinholeCalibration(const Eigen::Matrix4d &imuToCamera = Eigen::Matrix4d::Identity(),
                                                 double principalPointX = 320.0, double principalPointY = 240.0) {
    api::CameraCalibration camera;
    camera.imuToCamera = imuToCamera;
    camera.intrinsics.model = calibration::CameraModel::PINHOLE;
    camera.intrinsics.focalLengthX = camera.intrinsics.focalLengthY = 400.0;
    camera.intrinsics.principalPointX = principalPointX;
    camera.intrinsics.principalPointY = principalPointY;
    camera.imageWidth = 640;
    camera.imageHeight = 480;
    return camera;
}

// The same camera `x` metres along the IMU's x axis.
inline Eigen::Matrix4d imuToCameraShiftedAlongX(double x) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform(0, 3) = x;
    return transform;
}

} // namespace test

#endif
