/*
 * Runs the camera-IMU phase: it sets up a spline optimiser, feeds it corners, pose samples, IMU
 * and motion-capture readings from one common time range, then steps it and reprojects the target
 * after each step. The methods share calib_opt, so prepareImuPhase or createSplineOptimization has
 * to run first. initOptimization finds the rough time range and hands it to
 * initSplineOptimization, which narrows it and fills the optimiser. T_i_c must hold its starting
 * value before that, because the pose samples are derived from it.
 */
#include "calibration/cam_imu_calib_state.h"

#include "calibcore/calibration/corner_projection.h"
#include "calibcore/camera/camera_variant.h"
#include "calibration/cam_imu_report.h"
#include "util/base/error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace calibcore {

void CamImuCalibState::prepareImuPhase(const Calibration<double> &calib) {
    createSplineOptimization(calib);
    // A separate copy is needed because calib_opt->calib starts from the same values but is
    // overwritten by the transform initialisation.
    if (use_first_camera_correction) camera_phase_calib = std::make_shared<Calibration<double>>(calib);
    poses_opt.reset();
    projected_corners.clear();
}

void CamImuCalibState::createSplineOptimization(const Calibration<double> &calib) {
    // Four values are read below; a shorter list would be read past its end.
    if (imu_noise.size() != 4) util::throwReportedError("Expected 4 IMU noise values, got %zu.", imu_noise.size());
    calib_opt = std::make_shared<SplineOptimization<5, double>>(SPLINE_KNOT_SPACING_NS, 1e-12);
    calib_opt->calib = std::make_shared<Calibration<double>>(calib);
    calib_opt->calib->accel_noise_std.setConstant(imu_noise[0]);
    calib_opt->calib->gyro_noise_std.setConstant(imu_noise[1]);
    calib_opt->calib->accel_bias_std.setConstant(imu_noise[2]);
    calib_opt->calib->gyro_bias_std.setConstant(imu_noise[3]);
    calib_opt->mocap_calibration = std::make_shared<MocapCalibration<double>>();
}

void CamImuCalibState::initOptimization() {
    if (!calib_opt) util::throwReportedError("assert failed: '%s' at %s:%d", "calib_opt", __FILE__, __LINE__);
    bool found = false;
    std::int64_t t_begin = 0, t_end = 0;
    for (std::int64_t t : dataset->frameTimestamps()) {
        for (std::uint64_t k = 0; k < calib_opt->calib->intrinsics.size(); ++k) {
            const auto entry = corners.find(FrameCameraKey{t, k});
            if (entry == corners.end() || entry->second.corners.empty()) continue;
            // The first match sets the start and each match moves the end, so the range is right
            // only if frameTimestamps() is in ascending order.
            if (!found) t_begin = t;
            t_end = t;
            found = true;
        }
    }
    // Without corners there is no time range and nothing to optimise.
    if (!found) util::throwReportedError("No corners found, cannot initialize.");
    initSplineOptimization(t_begin, t_end);
}

void CamImuCalibState::initSplineOptimization(std::int64_t t_begin, std::int64_t t_end) {
    SplineOptimization<5, double> &opt = *calib_opt;
    const Calibration<double> &calib = *opt.calib;
    opt.calib_corner_pos_3d = pattern->corners3d;

    const auto enough = [&](const ImageCorners &image) {
        // Both sides are signed so that a negative min_corners_per_frame accepts every image;
        // converted to unsigned it would reject them.
        return std::int64_t(image.corner_ids.size()) >= std::int64_t(min_corners_per_frame);
    };
    bool found = false;
    std::int64_t c = 0, d = 0;
    for (const auto &[key, image] : corners) {
        if (!enough(image) || key.timestamp_ns < t_begin || key.timestamp_ns > t_end) continue;
        // Shrinks the range to images with enough corners. With a minimum of 4 and images at 100,
        // 200 and 300 holding 3, 10 and 12 corners, c becomes 200 and d 300. Taking min and max
        // makes the result independent of the map's order.
        c = found ? std::min(c, key.timestamp_ns) : key.timestamp_ns;
        d = found ? std::max(d, key.timestamp_ns) : key.timestamp_ns;
        found = true;
    }
    if (!found) util::throwReportedError("No corner frames with enough corners, cannot initialize.");
    for (const auto &[key, image] : corners) {
        if (!enough(image) || key.timestamp_ns < c || key.timestamp_ns > d) continue;
        opt.addCornerFrame(key.timestamp_ns, int(key.cam_id), image.corners, image.corner_ids);
    }

    // One pose sample per image time, from the lowest camera with a pose;
    // gravity from the first pose bracketed by two accelerometer samples.
    const AccelDataList &accel = dataset->accelerometerSamples();
    bool gravity_set = false;
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    for (std::int64_t t : dataset->frameTimestamps()) {
        if (t < c) continue;
        // Leaving the loop here relies on ascending frame times.
        if (t > d) break;
        for (std::uint64_t k = 0; k < calib.intrinsics.size(); ++k) {
            const auto pose = initial_poses.find(FrameCameraKey{t, k});
            if (pose == initial_poses.end()) continue;
            // T_a_c takes camera to target coordinates and the inverse of T_i_c takes IMU to
            // camera, so the product is the IMU pose in the target frame.
            const SE3d T_w_i = pose->second.T_a_c * calib.T_i_c.at(k).inverse();
            opt.addPoseSample(t, T_w_i);
            for (std::size_t j = 1; j < accel.size() && !gravity_set; ++j) {
                // With samples at 10 and 20, t = 15 uses the reading at 20, while t = 20 belongs
                // to the next pair. The later reading, turned into the world frame, becomes the
                // starting gravity.
                if (accel[j - 1].timestamp_ns <= t && t < accel[j].timestamp_ns) {
                    gravity = T_w_i.rotation() * accel[j].data;
                    gravity_set = true;
                }
            }
            break;
        }
    }
    if (opt.pose_samples.empty())
        util::throwReportedError("No initial poses in the corner time range, cannot initialize.");

    for (const AccelData &sample : accel) {
        if (sample.timestamp_ns >= c && sample.timestamp_ns <= d) opt.addAccelSample(sample.timestamp_ns, sample.data);
    }
    const GyroDataList &gyro = dataset->gyroscopeSamples();
    for (const GyroData &sample : gyro) {
        if (sample.timestamp_ns >= c && sample.timestamp_ns <= d) opt.addGyroSample(sample.timestamp_ns, sample.data);
    }
    const std::vector<std::int64_t> &mocap_times = dataset->poseTimestamps();
    const PoseList &mocap_poses = dataset->poses();
    for (std::size_t k = 0; k < std::min(mocap_times.size(), mocap_poses.size()); ++k) {
        if (mocap_times[k] >= c && mocap_times[k] <= d) opt.addMocapSample(mocap_times[k], mocap_poses[k]);
    }

    // The sample rate from up to the first 100 gyroscope intervals.
    if (gyro.size() < 2) util::throwReportedError("No IMU data found. Use `--visual_only`.");
    const std::size_t intervals = std::min<std::size_t>(100, gyro.size() - 1);
    double sum = 0;
    // Averages the spacing in seconds from the first gyroscope reading on, not from c. Readings
    // 5000000 ns apart give 0.005 s and a rate of 200 Hz.
    for (std::size_t i = 0; i < intervals; ++i) sum += double(gyro[i + 1].timestamp_ns - gyro[i].timestamp_ns) * 1e-9;
    const double rate = 1 / (sum / double(intervals));
    opt.calib->update_rate = rate;

    if (!gravity_set)
        util::throwReportedError("No accelerometer samples around the initial poses, cannot initialize gravity.");
    opt.gravity = gravity;
    opt.init();
    computeProjections();
    std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
    std::fflush(stdout);
}

bool CamImuCalibState::optimizeIteration(const OptimizationOptions &options, std::int32_t print, const char *prefix) {
    if (!calib_opt) return true;
    ImuIterationResult result;
    const auto start = std::chrono::steady_clock::now();
    result.converged = calib_opt->optimizeStep(
        options.optimize_intrinsics, options.use_poses, options.use_corners, options.optimize_cam_time_offset,
        options.optimize_imu_scale, options.use_mocap, options.huber_threshold, options.convergence_threshold,
        result.error, result.num_points, result.reprojection_error, print != 0);
    // Taken before the report and the projections, so the duration covers the optimiser step
    // alone.
    result.duration = std::chrono::steady_clock::now() - start;
    if (print) {
        writeImuIterationReport(std::cout, dataset->cameraCount(), *calib_opt->calib, *calib_opt->mocap_calibration,
                                calib_opt->gravity, options, result);
    } else {
        printImuIterationProgress(prefix, result.reprojection_error, result.num_points);
    }
    // The step changes the spline and the calibration, so the old projections no longer match
    // them.
    computeProjections();
    return result.converged;
}

void CamImuCalibState::computeProjections() {
    projected_corners.clear();
    if (!calib_opt) return;
    const SplineOptimization<5, double> &opt = *calib_opt;
    const Calibration<double> &calib = *opt.calib;
    for (std::int64_t t : dataset->frameTimestamps()) {
        // Image times are shifted to the IMU clock before the spline is read: an offset of 2000000
        // ns moves an image at 1000000000 to 1002000000. Shifted times outside the spline's range
        // get no entry.
        const std::int64_t t_imu = t + calib.camera_time_offset_ns;
        if (t_imu < opt.min_time_ns || t_imu > opt.max_time_ns) continue;
        const SE3d T_w_i = opt.spline.pose(t_imu);
        for (std::uint64_t j = 0; j < calib.intrinsics.size(); ++j) {
            const Eigen::Matrix4d T_c_w = (T_w_i * calib.T_i_c.at(j)).inverse().matrix();
            ProjectedCorners projected;
            projectCornersWithAngles(pattern->corners3d, T_c_w, calib.intrinsics[j].camera, projected.points,
                                     projected.valid, projected.view_angles);
            // Keyed by the unshifted image time, so that it matches the keys of corners.
            projected_corners[FrameCameraKey{t, j}] = std::move(projected);
        }
    }
}

} // namespace calibcore
