/*
 * Finds the starting camera-to-IMU transforms and stores them in the optimiser's calibration. A
 * base calibration is taken as it is; otherwise the camera-phase transforms are turned by a
 * rotation that aligns camera and gyroscope rates, which needs initial_poses to be filled.
 */
#include "calibration/cam_imu_calib_state.h"
#include "calibration/init/imu_rotation_init.h"
#include "util/base/error.h"

#include <iostream>

namespace calibcore {

void CamImuCalibState::initCamImuTransform(bool print) {
    if (!calib_opt) util::throwReportedError("assert failed: '%s' at %s:%d", "calib_opt", __FILE__, __LINE__);
    Calibration<double> &calib = *calib_opt->calib;
    const std::size_t num_cams = dataset->cameraCount();
    if (const Calibration<double> *base = dataset->baseCalibration()) {
        for (std::size_t i = 0; i < num_cams; ++i) calib.T_i_c.at(i) = base->T_i_c.at(i);
        if (print) std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
        return;
    }
    if (use_first_camera_correction) {
        // Computed once before the loop, since the loop overwrites the T_i_c of camera 0 that the
        // correction is derived from.
        const SE3d correction = computeCamImuCorrection(0);
        for (std::size_t i = 0; i < num_cams; ++i) calib.T_i_c.at(i) = correction * calib.T_i_c.at(i);
    } else {
        for (std::size_t i = 0; i < num_cams; ++i) calib.T_i_c.at(i) = computeCamImuCorrection(i) * calib.T_i_c.at(i);
    }
    if (print) {
        std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < num_cams; ++i) {
            std::cout << "T_i_c" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
        }
    }
}

// Gets the camera's rotation rates from the initial poses and its present T_i_c rotation, pairs
// them with the nearest gyroscope readings and solves for the rotation between the two lists.
SE3d CamImuCalibState::computeCamImuCorrection(std::uint64_t cam) {
    const Eigen::Quaterniond R_i_c = calib_opt->calib->T_i_c.at(cam).rotation();
    std::vector<std::int64_t> times;
    Vector3dList rot_vel_cam;
    cameraRotationRates(dataset->cameraTimestamps(int(cam)), initial_poses, cam, R_i_c, times, rot_vel_cam);
    const Vector3dList rot_vel_imu = nearestGyroReadings(dataset->gyroscopeSamples(), times);
    Eigen::Matrix3d R;
    if (!rotationFromRates(rot_vel_cam, rot_vel_imu, R))
        util::throwReportedError("Failed to compute cam-IMU correction.");
    // Rates determine a rotation only, so the translation is zero; multiplying by the result still
    // turns the translation of T_i_c.
    return SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), Eigen::Quaterniond(R).normalized());
}

} // namespace calibcore
