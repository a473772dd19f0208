#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_SPLINE_SAMPLES_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_SPLINE_SAMPLES_H

// The measurements of the camera-IMU problem (IMU samples as the dataset
// holds them, pose and motion-capture samples) and the motion-capture
// alignment it estimates. Times are nanoseconds: IMU and pose samples on the spline's
// (IMU) clock, motion-capture samples on their own clock.

#include "calibcore/io/dataset_io.h"
#include "util/math/se3.h"

#include <Eigen/Core>

#include <cstdint>

namespace calibcore {

// T_w_i of the IMU in the target (world) frame.
struct PoseData {
    std::int64_t timestamp_ns = 0;
    util::SE3d data;
};

// T_mocap_marker of the marker body in the motion-capture frame.
struct MocapPoseData {
    std::int64_t timestamp_ns = 0;
    util::SE3d data;
};

// T_mocap_marker(t) = T_mocap_world · T_w_i(t + mocap_time_offset_ns) · T_imu_marker.
template <class Scalar = double>
struct MocapCalibration {
    util::SE3<Scalar> T_mocap_world;
    util::SE3<Scalar> T_imu_marker;
    std::int64_t mocap_time_offset_ns = 0;
};

} // namespace calibcore

#endif
