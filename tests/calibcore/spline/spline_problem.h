#ifndef ORVANTA_TESTS_CALIBCORE_SPLINE_SPLINE_PROBLEM_H
#define ORVANTA_TESTS_CALIBCORE_SPLINE_SPLINE_PROBLEM_H

// A noise-free camera-IMU problem built directly on a known pose spline: two
// cameras (pinhole and double sphere) with known camera-to-IMU transforms,
// a planar target, corners projected from the spline pose at the frame time
// plus a known camera time offset, and IMU samples made from the spline
// itself through known bias models and gravity. It separates Jacobian and
// sign mistakes from detection noise.

#include "calibcore/calibration/calibration.h"
#include "calibcore/camera/camera_variant.h"
#include "calibcore/optimization/spline_optimization.h"
#include "calibcore/spline/se3_spline.h"
#include "spline_fixtures.h"
#include "util/math/lie.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace spline_problem {

using spline_fixtures::SPACING_NS;
using spline_fixtures::Spline;
using Optimizer = calibcore::SplineOptimization<5, double>;

struct ProblemShape {
    double duration_s = 1.2;
    std::int64_t start_ns = 1000000000;
    std::int64_t camera_offset_ns = 5000000; // IMU time = camera stamp + offset
    std::int64_t frame_period_ns = 50000000;
    std::int64_t imu_period_ns = 5000000;
    // Scale errors of the IMU, which the tool estimates only on request.
    bool imu_scale = false;
};

struct SplineProblem {
    Spline truth{SPACING_NS, 0};
    calibcore::Calibration<double> calibration; // true T_i_c, intrinsics, biases, offset
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    calibcore::Vector4dList corners_3d;
    std::vector<calibcore::CornerFrameData> frames; // camera stamps
    std::vector<calibcore::AccelData> accel; // raw samples, IMU clock
    std::vector<calibcore::GyroData> gyro;
    std::vector<std::int64_t> frame_times; // camera stamps
};

inline calibcore::SE3d transformFrom(const Eigen::Vector3d &translation, const Eigen::Vector3d &rotation_vector) {
    return calibcore::SE3d::fromTranslationQuaternion(translation, util::lie::so3Exp(rotation_vector));
}

// Camera-to-world pose at `position` looking at `target`.
inline calibcore::SE3d lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target,
                              const Eigen::Vector3d &wobble) {
    const Eigen::Vector3d z = (target - position).normalized();
    const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d r;
    r << x, y, z;
    return calibcore::SE3d::fromTranslationQuaternion(position,
                                                      Eigen::Quaterniond(r).normalized() * util::lie::so3Exp(wobble));
}

inline std::vector<calibcore::CameraVariant> problemCameras() {
    return {calibcore::PinholeCamera<double>(Eigen::Vector4d(420, 418, 320, 240)),
            calibcore::DoubleSphereCamera<double>(
                (Eigen::Matrix<double, 6, 1>() << 300, 302, 322, 238, -0.2, 0.58).finished())};
}

inline SplineProblem makeSplineProblem(const ProblemShape &shape = {}) {
    SplineProblem problem;
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 9; ++c) problem.corners_3d.emplace_back(c * 0.05, r * 0.05, 0.0, 1.0);
    }
    const Eigen::Vector3d centre(0.2, 0.15, 0.0);

    calibcore::Calibration<double> &calib = problem.calibration;
    const std::vector<calibcore::CameraVariant> cameras = problemCameras();
    calib.T_i_c = {transformFrom(Eigen::Vector3d(0.03, -0.01, 0.02), Eigen::Vector3d(0.02, -0.03, 0.01)),
                   transformFrom(Eigen::Vector3d(-0.06, 0.005, 0.015), Eigen::Vector3d(-0.01, 0.15, 0.02))};
    for (const calibcore::CameraVariant &camera : cameras) {
        calib.intrinsics.push_back(calibcore::CameraEntry{camera, -1});
        calib.resolution.emplace_back(640, 480);
    }
    calib.camera_time_offset_ns = shape.camera_offset_ns;
    calib.accel_calibration_bias << 0.05, -0.03, 0.08, 0.002, -0.001, 0.003, 0.001, 0.002, -0.002;
    if (!shape.imu_scale) calib.accel_calibration_bias.tail<6>().setZero();
    calib.gyro_calibration_bias << 0.004, -0.003, 0.006, 0.001, -0.002, 0.001, 0.0015, 0.002, -0.001, 0.001, 0.002,
        -0.0005;
    if (!shape.imu_scale) calib.gyro_calibration_bias.tail<9>().setZero();
    problem.gravity = Eigen::Vector3d(0.8, -1.5, -9.66).normalized() * 9.81;

    // Knots on a path in front of the target; camera 0 looks at the target,
    // the rig turns on all three axes.
    const std::int64_t span_ns = std::int64_t(shape.duration_s * 1e9);
    const std::size_t knots = std::size_t(span_ns / SPACING_NS + 6);
    problem.truth = Spline(SPACING_NS, shape.start_ns);
    problem.truth.setKnots(calibcore::SE3d(), knots);
    const calibcore::SE3d T_c0_i = calib.T_i_c[0].inverse();
    for (std::size_t k = 0; k < knots; ++k) {
        const double t = double(k) * 0.01;
        const Eigen::Vector3d position =
            centre +
            Eigen::Vector3d(0.15 * std::sin(2.1 * t), 0.12 * std::sin(2.9 * t + 0.5), -0.5 + 0.08 * std::sin(1.7 * t));
        const Eigen::Vector3d wobble(0.25 * std::sin(3.1 * t), 0.2 * std::sin(2.3 * t + 1), 0.3 * std::sin(1.9 * t));
        problem.truth.setKnot(lookAt(position, centre, wobble) * T_c0_i, k);
    }

    // Corners at camera stamps; the pose at stamp + offset.
    const std::int64_t first = shape.start_ns + shape.frame_period_ns;
    for (std::int64_t stamp = first; stamp + shape.camera_offset_ns < problem.truth.maxTimeNs() - shape.frame_period_ns;
         stamp += shape.frame_period_ns) {
        problem.frame_times.push_back(stamp);
        const calibcore::SE3d T_w_i = problem.truth.pose(stamp + shape.camera_offset_ns);
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            const Eigen::Matrix4d T_c_w = (T_w_i * calib.T_i_c[c]).inverse().matrix();
            calibcore::CornerFrameData frame;
            frame.timestamp_ns = stamp;
            frame.cam_id = std::int32_t(c);
            for (std::size_t id = 0; id < problem.corners_3d.size(); ++id) {
                Eigen::Vector2d pixel;
                const Eigen::Vector4d p = T_c_w * problem.corners_3d[id];
                const bool valid =
                    calibcore::visitCamera([&](const auto &model) { return model.project(p, pixel); }, cameras[c]);
                if (!valid || pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 640 || pixel.y() > 480) continue;
                frame.corners.push_back(pixel);
                frame.corner_ids.push_back(std::int32_t(id));
            }
            if (!frame.corners.empty()) problem.frames.push_back(frame);
        }
    }

    // IMU samples whose calibrated values are exactly what the spline gives.
    const auto [ba, Ma] = calib.accel_calibration_bias.biasAndScale();
    const auto [bg, Mg] = calib.gyro_calibration_bias.biasAndScale();
    const Eigen::Matrix3d accelInverse = (Eigen::Matrix3d::Identity() + Ma).inverse();
    const Eigen::Matrix3d gyroInverse = (Eigen::Matrix3d::Identity() + Mg).inverse();
    for (std::int64_t t = shape.start_ns; t <= problem.truth.maxTimeNs(); t += shape.imu_period_ns) {
        const Eigen::Quaterniond R = problem.truth.pose(t).rotation();
        const Eigen::Vector3d specific =
            R.conjugate() * (problem.truth.getPosSpline().evaluate<2>(t) + problem.gravity);
        problem.accel.push_back(calibcore::AccelData{t, accelInverse * (specific + ba)});
        problem.gyro.push_back(
            calibcore::GyroData{t, gyroInverse * (problem.truth.getSo3Spline().velocityBody(t) + bg)});
    }
    return problem;
}

// An optimiser holding the problem's samples, its calibration set to
// `start`, and the truth's knots (when `true_knots`) or knots seeded from pose
// samples at the frame stamps made with the start calibration.
inline std::unique_ptr<Optimizer> makeOptimizer(const SplineProblem &problem,
                                                const calibcore::Calibration<double> &start, bool true_knots,
                                                const Eigen::Vector3d &gravity) {
    auto opt = std::make_unique<Optimizer>(SPACING_NS, 1e-12);
    opt->calib = std::make_shared<calibcore::Calibration<double>>(start);
    opt->mocap_calibration = std::make_shared<calibcore::MocapCalibration<double>>();
    opt->calib_corner_pos_3d = problem.corners_3d;
    for (const auto &frame : problem.frames) {
        opt->addCornerFrame(frame.timestamp_ns, frame.cam_id, frame.corners, frame.corner_ids);
    }
    for (std::int64_t stamp : problem.frame_times) {
        const calibcore::SE3d T_w_c0 =
            problem.truth.pose(stamp + problem.calibration.camera_time_offset_ns) * problem.calibration.T_i_c[0];
        opt->addPoseSample(stamp, T_w_c0 * start.T_i_c[0].inverse());
    }
    for (const auto &sample : problem.accel) opt->addAccelSample(sample.timestamp_ns, sample.data);
    for (const auto &sample : problem.gyro) opt->addGyroSample(sample.timestamp_ns, sample.data);
    if (true_knots) opt->spline = problem.truth;
    opt->gravity = gravity;
    opt->init();
    return opt;
}

} // namespace spline_problem

#endif
