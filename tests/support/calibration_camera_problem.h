#ifndef ORVANTA_TESTS_SUPPORT_CALIBRATION_CAMERA_PROBLEM_H
#define ORVANTA_TESTS_SUPPORT_CALIBRATION_CAMERA_PROBLEM_H

// A synthetic camera-calibration problem with known truth: a planar grid of
// target corners, a rig of cameras with known models and extrinsics, rig
// poses that look at the target from varied directions, and the corners each
// camera sees, projected exactly (optionally with Gaussian pixel noise). It
// stands in for detection: the observations are what a perfect detector on a
// perfect rendering would report.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/camera/camera_variant.h"
#include "calibcore/optimization/linearize.h"
#include "util/math/lie.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace camera_problem {

struct ProblemShape {
    int num_frames = 12;
    int grid_cols = 6;
    int grid_rows = 6;
    double spacing = 0.04; // metres between neighbouring corners
    double noise_px = 0.0;
    int image_width = 640;
    int image_height = 480;
    std::uint32_t seed = 7;
};

struct CameraProblem {
    calibcore::Vector4dList corners_3d; // (x, y, 0, 1) by corner id
    calibcore::Calibration<double> truth;
    calibcore::FramePoseMap poses; // true T_w_i per frame timestamp
    std::vector<std::int64_t> timestamps;
    std::vector<calibcore::CornerFrameData> frames; // one per (frame, camera) seeing corners
};

inline calibcore::SE3d transformFrom(const Eigen::Vector3d &translation, const Eigen::Vector3d &rotation_vector) {
    return calibcore::SE3d::fromTranslationQuaternion(translation, util::lie::so3Exp(rotation_vector));
}

// Camera-to-world pose at `position` whose optical axis points at `target`,
// turned by `roll` about that axis.
inline calibcore::SE3d lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target, double roll) {
    const Eigen::Vector3d z = (target - position).normalized();
    const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d r;
    r << x, y, z;
    const Eigen::Quaterniond q(r * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix());
    return calibcore::SE3d::fromTranslationQuaternion(position, q.normalized());
}

// Frames on a ring in front of the target, at 0.35 to 0.55 m, each rig pose
// looking at a point near the target's centre.
inline CameraProblem makeCameraProblem(const std::vector<calibcore::CameraVariant> &cameras,
                                       const std::vector<calibcore::SE3d> &T_i_c, const ProblemShape &shape = {}) {
    CameraProblem problem;
    for (int r = 0; r < shape.grid_rows; ++r) {
        for (int c = 0; c < shape.grid_cols; ++c) {
            problem.corners_3d.emplace_back(c * shape.spacing, r * shape.spacing, 0.0, 1.0);
        }
    }
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        problem.truth.T_i_c.push_back(T_i_c[k]);
        problem.truth.intrinsics.push_back(calibcore::CameraEntry{cameras[k], -1});
        problem.truth.resolution.emplace_back(shape.image_width, shape.image_height);
    }
    const Eigen::Vector3d centre((shape.grid_cols - 1) * shape.spacing / 2, (shape.grid_rows - 1) * shape.spacing / 2,
                                 0.0);
    std::mt19937 random(shape.seed);
    std::normal_distribution<double> noise(0.0, shape.noise_px);
    for (int f = 0; f < shape.num_frames; ++f) {
        const double angle = 2 * M_PI * f / shape.num_frames;
        const double distance = 0.35 + 0.2 * ((f * 7) % 5) / 4.0;
        const double tilt = 0.35 + 0.15 * (f % 3);
        const Eigen::Vector3d position = centre + distance * Eigen::Vector3d(std::sin(tilt) * std::cos(angle),
                                                                             std::sin(tilt) * std::sin(angle),
                                                                             -std::cos(tilt));
        const Eigen::Vector3d aim = centre + 0.02 * Eigen::Vector3d(std::cos(3 * angle), std::sin(2 * angle), 0);
        const std::int64_t timestamp = 1000000000LL + 50000000LL * f;
        const calibcore::SE3d T_w_i = lookAt(position, aim, 0.4 * std::sin(5 * angle));
        problem.poses[timestamp] = T_w_i;
        problem.timestamps.push_back(timestamp);
        for (std::size_t k = 0; k < cameras.size(); ++k) {
            const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c[k]).inverse().matrix();
            calibcore::CornerFrameData frame;
            frame.timestamp_ns = timestamp;
            frame.cam_id = static_cast<std::int32_t>(k);
            for (std::size_t id = 0; id < problem.corners_3d.size(); ++id) {
                Eigen::Vector2d pixel;
                const Eigen::Vector4d p = T_c_w * problem.corners_3d[id];
                const bool valid =
                    calibcore::visitCamera([&](const auto &model) { return model.project(p, pixel); }, cameras[k]);
                if (!valid || pixel.x() < 0 || pixel.y() < 0 || pixel.x() > shape.image_width ||
                    pixel.y() > shape.image_height) {
                    continue;
                }
                if (shape.noise_px > 0) pixel += Eigen::Vector2d(noise(random), noise(random));
                frame.corners.push_back(pixel);
                frame.corner_ids.push_back(static_cast<std::int32_t>(id));
            }
            if (!frame.corners.empty()) problem.frames.push_back(frame);
        }
    }
    return problem;
}

} // namespace camera_problem

#endif
