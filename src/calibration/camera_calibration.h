#ifndef ORVANTA_CALIBRATION_CAMERA_CALIBRATION_H
#define ORVANTA_CALIBRATION_CAMERA_CALIBRATION_H

// What a calibration file (calibration.json) says about the device: one
// record per camera, the lidars, the fixed IMU transforms and sensor biases.

#include "calibration/camera_model.h"

#include <Eigen/Core>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

namespace api {

struct CameraCalibration {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    calibration::CameraModel::Parameters intrinsics;
    std::int32_t imageWidth = -1;
    std::int32_t imageHeight = -1;
    double shutterRollTimeSeconds = 0.0; // 0: global shutter
    bool rollingShutterLeftToRight = false;
    double imuToCameraShiftSeconds = 0.0;
};

} // namespace api

namespace calibration {

struct CalibrationFile {
    struct Lidar {
        std::int32_t model = 0;
        Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
    };

    std::vector<api::CameraCalibration> cameras;
    std::vector<Lidar> lidars;
    // Identity when the file does not give them.
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d imuToMagnetometer = Eigen::Matrix3d::Identity();
    // Only what the file gives.
    std::optional<Eigen::Vector3d> imuToGnss;
    std::optional<Eigen::Vector3d> imuForward;
    std::optional<Eigen::Vector3d> accelerometerAdditiveBias;
    std::optional<Eigen::Vector3d> gyroscopeAdditiveBias;
    std::optional<Eigen::Vector3d> magnetometerAdditiveBias;
    // One of the first two cameras has a model with pixels it cannot
    // unproject; the tracker must then drop such tracks.
    bool rejectUnprojectableFeatures = false;
};

// Reads and checks calibration JSON into `file`, replacing its cameras and
// lidars; cameras read before a failure stay in the list. Fails with
// "Orvanta error: ..." messages; prints warnings on suspicious content.
void readCalibrationFile(std::istream &json, CalibrationFile &file);

} // namespace calibration

#endif
