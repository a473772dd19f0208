/*
 * Chains the model's steps into whole paths: a camera-space point is divided by its depth, passed
 * through the parametric step and distorted to a pixel, and a pixel goes back the same way to a
 * unit ray. A step that refuses ends the chain with false.
 */
#include "slam/map/map_camera.h"

#include <cmath>

namespace slam {
namespace {

// Points closer to the image plane than this do not project.
constexpr double MIN_PROJECTION_DEPTH = 1e-6;

} // namespace

bool Camera::Model::projectToUndistortedPixel(const Eigen::Vector3d &point, Eigen::Vector2f &undistorted) const {
    // Written so that a NaN depth is refused too.
    if (!(point.z() >= MIN_PROJECTION_DEPTH)) return false;
    const Eigen::Vector2d normalized(point.x() / point.z(), point.y() / point.z());
    Eigen::Vector2d result;
    // Null parameters select the model's stored ones; no derivatives are asked for.
    if (!normalizedToUndistorted(normalized, result, nullptr, nullptr, nullptr)) return false;
    undistorted = result.cast<float>();
    return true;
}

bool Camera::Model::projectToPixel(const Eigen::Vector3d &point, Eigen::Vector2f &pixel) const {
    Eigen::Vector2f undistorted;
    return projectToUndistortedPixel(point, undistorted) && distort(undistorted, pixel);
}

bool Camera::Model::undistortedPixelToRay(const Eigen::Vector2f &undistorted, Eigen::Vector3d &ray) const {
    Eigen::Vector2d normalized;
    if (!undistortedToNormalized(undistorted, normalized)) return false;
    ray = Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized();
    return true;
}

// The undistorted point is an optional by-product; it may be set even when the ray then fails.
bool Camera::Model::pixelToRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &ray, Eigen::Vector2f *undistorted) const {
    Eigen::Vector2f local;
    Eigen::Vector2f &target = undistorted ? *undistorted : local;
    return undistort(pixel, target) && undistortedPixelToRay(target, ray);
}

Eigen::Vector2f Camera::Model::verticalFocalLength(int width, int height) const {
    // The key-frame creator reads (0, 0) as "unknown" and then leaves out
    // the rolling-shutter correction.
    const Eigen::Vector2f unknown = Eigen::Vector2f::Zero();
    Eigen::Vector2f top;
    if (!undistort(Eigen::Vector2f(float(width / 2), 0.0f), top)) return unknown;
    Eigen::Vector2d principal;
    if (!normalizedToUndistorted(Eigen::Vector2d::Zero(), principal, nullptr, nullptr, nullptr)) return unknown;
    // Half the image height over the undistorted distance from the top edge to the principal
    // point. On a normalised plane, height 480 with the top at -0.5 and the principal point at 0
    // gives 240 / 0.5 = 480.
    const double focalLength = 0.5 * height / (principal.y() - top.y());
    const Eigen::Vector2f result(float(principal.y()), float(focalLength));
    // A top edge level with the principal point divides by zero and is caught here.
    if (!std::isfinite(result.x()) || !std::isfinite(result.y())) return unknown;
    return result;
}

} // namespace slam
