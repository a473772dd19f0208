#ifndef ORVANTA_CALIBRATION_ARGS_H
#define ORVANTA_CALIBRATION_ARGS_H

// Everything one calibration run needs, filled by the caller and completed in
// place by the run's checks and the target set-up.

#include <cstdint>
#include <string>

namespace orvanta {
namespace calibration {

struct Args {
    std::string dataset_path;
    std::string cam_model = "pinhole-radtan8";
    std::string pattern_type = "aprilgrid-6x6";
    // Metres; <= 0 means not given.
    float tag_size = -1.0f;
    bool verbose = false;
    std::string cache_folder;
    std::string output;
    std::int32_t min_pose_inliers = 5;
    double huber_threshold = 4.0;
    std::int32_t min_corners_imu = 4;
    double accel_noise_std = 0.016;
    double gyro_noise_std = 0.000282;
    double accel_bias_std = 0.001;
    double gyro_bias_std = 0.0001;
    double stop_threshold = 1e-8;
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool use_mocap = false;
    std::uint64_t cam_iterations = 70;
    std::uint64_t imu_iterations = 50;
    bool visual_only = false;
    bool keep_camera_extrinsics = false;
    std::string calib_pattern_path;
    bool use_base_calibration = false;
    double shift_frame_timestamps_seconds = 0.0;
    // Negative: decoded images are not compared with the previous one.
    double duplicate_image_tolerance = -1.0;
    std::string base_calibration_path;
    std::string video_filter;
    std::string pose_name;
    std::string report_path;
    bool preload_images = false;
    std::string pattern_json;
};

} // namespace calibration
} // namespace orvanta

#endif
