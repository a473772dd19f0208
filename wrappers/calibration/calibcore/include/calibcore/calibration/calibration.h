#ifndef ORVANTA_CALIBCORE_CALIBRATION_CALIBRATION_H
#define ORVANTA_CALIBCORE_CALIBRATION_CALIBRATION_H

// The calibration being estimated: per camera its model and its transform to
// the reference frame, the image sizes, and the IMU's calibration and noise
// values. Copies are deep.

#include "calibcore/camera/camera_variant.h"
#include "calibcore/spline/calib_bias.h"
#include "calibcore/spline/rd_spline.h"
#include "util/math/se3.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <cstdint>
#include <string>
#include <vector>

namespace calibcore {

using SE3d = util::SE3d;

// One camera of a record: its model and how many leading parameters are
// optimised (4 + the kept distortion coefficients; -1: all).
struct CameraEntry {
    CameraVariant camera;
    std::int32_t active_params = -1;
};

template <class Scalar = double>
struct Calibration {
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    std::vector<SE3d, Eigen::aligned_allocator<SE3d>> T_i_c;
    SE3d imu_to_output;
    std::vector<CameraEntry, Eigen::aligned_allocator<CameraEntry>> intrinsics;
    std::vector<Eigen::Vector2i, Eigen::aligned_allocator<Eigen::Vector2i>> resolution; // width, height
    std::vector<RdSpline<1, 4, Scalar>, Eigen::aligned_allocator<RdSpline<1, 4, Scalar>>> vignette;
    std::int64_t camera_time_offset_ns = 0;
    // Three additive biases, then six scale values (zero).
    CalibAccelBias<Scalar> accel_calibration_bias;
    // Three additive biases, then nine scale values (zero).
    CalibGyroBias<Scalar> gyro_calibration_bias;
    Scalar update_rate = Scalar(200);
    Vec3 gyro_noise_std = Vec3::Constant(Scalar(2.82e-4));
    Vec3 accel_noise_std = Vec3::Constant(Scalar(0.016));
    Vec3 gyro_bias_std = Vec3::Constant(Scalar(1e-4));
    Vec3 accel_bias_std = Vec3::Constant(Scalar(0.001));
};

// A zero-parameter camera entry of the named model or alias (for example
// "opencv" is pinhole-radtan8 with all parameters active, "kb2" is kb4 with
// 6). Fails with "invalid camera type %s" for an unknown name.
CameraEntry cameraTypeFromName(const std::string &name);

std::string cameraModelName(const CameraEntry &entry);
Eigen::VectorXd cameraParams(const CameraEntry &entry);
// 6, 6, 8, 22, 5, 4, 12 for the model indices 0 to 6.
int cameraParamCount(const CameraEntry &entry);

} // namespace calibcore

#endif
