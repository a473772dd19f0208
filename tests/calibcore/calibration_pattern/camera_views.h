#ifndef ORVANTA_TESTS_CALIBCORE_CAMERA_VIEWS_H
#define ORVANTA_TESTS_CALIBCORE_CAMERA_VIEWS_H

// A planar target seen through one of the calibration tool's camera models
// (pinhole, Kannala-Brandt, ...) from a known pose: the rendering's ray of
// every sub-pixel sample and the true image of every target point come from
// the same model, so that corners are known exactly under any lens.

#include "target_rendering.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <optional>

namespace calibtest {

// pose: target to camera. A camera turned away from the target by `pan`
// (camera axes, applied after the pose) keeps its position.
inline ViewPose pannedPose(const ViewPose &pose, const Eigen::Matrix3d &pan) {
    return {pan * pose.R_c_t, pan * pose.t_c_t};
}

// Camera: a calibcore camera model (project, unproject on 4-vectors).
template <class Camera>
struct CameraView {
    Camera camera;
    ViewPose pose;

    // The image of a target point, none when it lies behind the camera.
    std::optional<Eigen::Vector2d> project(const Eigen::Vector4d &target) const {
        const Eigen::Vector3d p = pose.R_c_t * target.head<3>() + pose.t_c_t;
        if (p.z() <= 1e-6) return std::nullopt;
        typename Camera::Vec2 pixel;
        if (!camera.project(Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0), pixel)) return std::nullopt;
        return Eigen::Vector2d(pixel);
    }

    // Where pixel (u, v) looks at on the target plane; far off the target
    // for rays that miss it.
    Eigen::Vector2d toPlane(double u, double v) const {
        typename Camera::Vec4 ray;
        if (!camera.unproject(typename Camera::Vec2(u, v), ray)) return Eigen::Vector2d(1e9, 1e9);
        const Eigen::Matrix3d R_t_c = pose.R_c_t.transpose();
        const Eigen::Vector3d origin = -R_t_c * pose.t_c_t, direction = R_t_c * ray.template head<3>();
        if (std::abs(direction.z()) < 1e-12) return Eigen::Vector2d(1e9, 1e9);
        const double distance = -origin.z() / direction.z();
        if (distance <= 0.0) return Eigen::Vector2d(1e9, 1e9);
        return (origin + distance * direction).head<2>();
    }

    cv::Mat render(const TargetDrawing &drawing, cv::Size size) const {
        return calibtest::render(
            drawing, [this](double u, double v) { return toPlane(u, v); }, size);
    }
};

} // namespace calibtest

#endif
