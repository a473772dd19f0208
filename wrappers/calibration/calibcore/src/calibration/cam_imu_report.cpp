/*
 * Formats the state of a camera-IMU iteration as text. Quiet iterations overwrite one progress
 * line, while printed ones get a block with the calibration of each camera, the IMU biases,
 * gravity and the step's errors; the caller picks one of the two.
 */
#include "calibration/cam_imu_report.h"

#include <cstdio>

namespace calibcore {

// No newline is printed, so the next call starts over on the same line, and the flush makes the
// text appear at once. reprojection_error is expected as a sum over the points, since the mean is
// formed here.
void printImuIterationProgress(const char *prefix, double reprojection_error, int num_points) {
    std::printf("\r%sMean reprojection error: %.8f", prefix, reprojection_error / num_points);
    std::fflush(stdout);
}

void writeImuIterationReport(std::ostream &out, std::size_t num_cams, const Calibration<double> &calib,
                             const MocapCalibration<double> &mocap, const Eigen::Vector3d &gravity,
                             const OptimizationOptions &options, const ImuIterationResult &result) {
    const char *rule = "==================================";
    out << rule << std::endl;
    for (std::size_t i = 0; i < num_cams; ++i) {
        out << "Intrinsics camera" << i << ": " << cameraParams(calib.intrinsics.at(i)).transpose() << std::endl;
        out << "IMU-to-camera" << i << ":\n" << calib.T_i_c.at(i).matrix() << std::endl;
    }
    if (options.use_mocap) {
        out << "IMU-to-mocap:\n" << mocap.T_imu_marker.inverse().matrix() << std::endl;
        // Offsets are held in nanoseconds: 2500000 prints as 0.0025.
        out << "Mocap time offset (s): " << double(mocap.mocap_time_offset_ns) * 1e-9 << std::endl;
    }
    if (options.optimize_cam_time_offset) {
        out << "IMU-camera time offset (s): " << double(calib.camera_time_offset_ns) * 1e-9 << std::endl;
    }
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const auto [accel_bias, accel_scale] = calib.accel_calibration_bias.biasAndScale();
    out << "Accelerometer bias additive: [" << accel_bias.transpose() << "]" << std::endl;
    // accel_scale is a deviation from identity: a diagonal entry of 0.01 prints as 1.01.
    if (options.optimize_imu_scale) out << "Accelerometer bias scale:\n" << I + accel_scale << std::endl;
    const auto [gyro_bias, gyro_scale] = calib.gyro_calibration_bias.biasAndScale();
    out << "Gyroscope bias additive: [" << gyro_bias.transpose() << "]" << std::endl;
    if (options.optimize_imu_scale) out << "Gyroscope bias scale:\n" << I + gyro_scale << std::endl;
    out << "Gravity: [" << gravity.transpose() << "], norm: " << gravity.norm() << std::endl;
    if (options.use_mocap) {
        // Only the rotation is applied, because gravity is a direction and a translation must not
        // affect it.
        out << "Gravity mocap: [" << (mocap.T_mocap_world.rotation() * gravity).transpose() << "]" << std::endl;
    }
    // duration_cast truncates, so a step of 12.9 ms prints as 12.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration).count();
    out << "Current error: " << result.error << " num points " << result.num_points << " mean error "
        << result.error / result.num_points << " reprojection error " << result.reprojection_error
        << " mean reprojection " << result.reprojection_error / result.num_points << " opt time " << milliseconds
        << "ms." << std::endl;
    if (result.converged) out << "\n" << rule << std::endl << "Optimization Converged !!" << std::endl;
    out << rule << std::endl << std::endl;
}

} // namespace calibcore
