/*
 * Derives starting values for the two motion-capture transforms from recorded poses, gyroscope
 * readings and the current spline. The marker's rotation relative to the IMU is settled first, by
 * matching angular rates, because the world alignment afterwards chains the spline pose with it.
 * An early return leaves both transforms as they were, whereas an error may be thrown after
 * T_imu_marker has already changed.
 */
#include "calibration/cam_imu_calib_state.h"
#include "calibration/init/imu_rotation_init.h"
#include "util/base/error.h"
#include "util/math/lie.h"

#include <iostream>

namespace calibcore {

void CamImuCalibState::initMocap() {
    if (!calib_opt || !calib_opt->calib) {
        std::cerr << "Initalize optimization first." << std::endl;
        return;
    }
    const std::vector<std::int64_t> &times = dataset->poseTimestamps();
    const PoseList &poses = dataset->poses();
    const std::size_t c = std::min(times.size(), poses.size());
    if (c < 2) {
        std::cerr << "The dataset contains no mocap data. Aborting mocap optimization." << std::endl;
        return;
    }
    MocapCalibration<double> &mocap = *calib_opt->mocap_calibration;

    Eigen::Quaterniond R_init = mocap.T_imu_marker.rotation();
    if (const Calibration<double> *base = dataset->baseCalibration()) {
        R_init = base->imu_to_output.rotation();
        std::cout << "Initialized mocap transform from dataset." << std::endl;
    }
    mocap.T_imu_marker = SE3d::fromTranslationQuaternion(mocap.T_imu_marker.translation(), R_init);

    // Marker rates in the IMU frame against the nearest gyroscope readings.
    std::vector<std::int64_t> rate_times;
    Vector3dList rot_vel_mocap;
    for (std::size_t i = 1; i < c; ++i) {
        const double dt = double(times[i] - times[i - 1]) * 1e-9;
        if (dt <= 0) continue;
        const Eigen::Vector3d turn = util::lie::so3Log(poses[i - 1].rotation().conjugate() * poses[i].rotation());
        // turn is a rotation vector in the marker frame, so R_init brings it to the approximate
        // IMU frame; 0.02 rad over 10 ms gives 2 rad/s.
        rot_vel_mocap.push_back(R_init * turn / dt);
        rate_times.push_back(times[i - 1]);
    }
    const GyroDataList &gyro = dataset->gyroscopeSamples();
    if (gyro.size() < 2) util::throwReportedError("No IMU data found. Use `--visual_only`.");
    const Vector3dList rot_vel_imu = nearestGyroReadings(gyro, rate_times);
    Eigen::Matrix3d R;
    if (!rotationFromRates(rot_vel_mocap, rot_vel_imu, R)) util::throwReportedError("Failed to initialize mocap.");
    // R is a correction on top of R_init, hence the multiplication from the left; it turns the
    // translation along with the rotation.
    mocap.T_imu_marker = SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), Eigen::Quaterniond(R).normalized()) *
                         mocap.T_imu_marker;

    // The alignment from one sample of the second half inside the spline's range.
    for (std::size_t k = c / 2; k < c; ++k) {
        if (times[k] < calib_opt->min_time_ns || times[k] > calib_opt->max_time_ns) continue;
        const SE3d T_w_marker = calib_opt->spline.pose(times[k]) * mocap.T_imu_marker;
        // poses[k] maps marker to mocap and T_w_marker maps marker to world, so the inverse
        // cancels the marker frame.
        mocap.T_mocap_world = poses[k] * T_w_marker.inverse();
        return;
    }
    util::throwReportedError("Failed to initialize mocap.");
}

} // namespace calibcore
