/*
 * Builds what mapping tests need as input: cameras, bitmaps, poses and frames. Cameras with real
 * models go through tracker::Camera and are wrapped in the public camera class, while
 * ScriptedCamera implements the public interface itself, so a test can choose which pixels fail to
 * unproject. frameOf then joins a camera and an image into a frame standing at the origin.
 */
#ifndef ORVANTA_TESTS_API_MAPPING_MAPPING_CAMERAS_H
#define ORVANTA_TESTS_API_MAPPING_MAPPING_CAMERAS_H

// Cameras and frames for the mapping-output tests.

#include "api/public/camera_impl.h"
#include "orvanta/mapping.h"
#include "tracker/camera/camera.h"
#include "util/image/bitmap.h"

#include <functional>
#include <memory>
#include <vector>

namespace test {

inline std::shared_ptr<const orvanta::Camera> trackerCamera(int width, int height, double focal,
                                                            std::int32_t model = tracker::Camera::PINHOLE,
                                                            std::vector<double> coefficients = {}) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = parameters.focalLengthY = focal;
    // The halving is done in integers before the conversion, so a width of 641 puts the centre at
    // 320.0, not 320.5.
    parameters.principalPointX = double(width / 2);
    parameters.principalPointY = double(height / 2);
    parameters.model = model;
    parameters.distortionCoefficients = std::move(coefficients);
    return std::make_shared<api::CameraImpl>(tracker::Camera::create(parameters, width, height));
}

// Brown-Conrady with k1, k2, p1, p2 (the other coefficients zero).
inline std::shared_ptr<const orvanta::Camera> brownConrady(int width, int height, double focal, double k1,
                                                           double k2 = 0.0, double p1 = 0.0, double p2 = 0.0) {
    return trackerCamera(width, height, focal, tracker::Camera::BROWN_CONRADY, {k1, k2, p1, p2, 0.0, 0.0, 0.0, 0.0});
}

// A pinhole camera of a class the system does not know (so it counts as
// distorted), whose unprojection fails where `fails` says so. It projects with
// `zoom` times the focal length its matrix states: a zoom below 1 widens the
// view like barrel distortion, above 1 narrows it like pincushion.
class ScriptedCamera : public orvanta::Camera {
public:
    // With focal 500 and zoom 0.8 the projection uses 400: a pixel 200 right of the centre gets
    // ray x 0.5, where the stated matrix would give 0.4.
    ScriptedCamera(double focal, double cx, double cy, std::function<bool(const orvanta::PixelCoordinates &)> fails,
                   double zoom = 1.0)
        : focal(focal), cx(cx), cy(cy), fails(std::move(fails)), projectionFocal(focal * zoom) {}

    // The ray has z = 1 and is not normalised. On failure `ray` keeps its old value.
    bool pixelToRay(const orvanta::PixelCoordinates &pixel, orvanta::Vector3d &ray) const override {
        if (fails(pixel)) return false;
        ray = {(pixel.x - cx) / projectionFocal, (pixel.y - cy) / projectionFocal, 1.0};
        return true;
    }
    // Does not consult `fails`, so a pixel that cannot be unprojected can still be projected onto.
    // Rays with z at or below zero are refused, which also keeps the division valid; image bounds
    // are not checked.
    bool rayToPixel(const orvanta::Vector3d &ray, orvanta::PixelCoordinates &pixel) const override {
        if (ray.z <= 0.0) return false;
        pixel = {float(cx + projectionFocal * ray.x / ray.z), float(cy + projectionFocal * ray.y / ray.z)};
        return true;
    }
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override {
        // States `focal`, not `projectionFocal`, so the matrix disagrees with the projection
        // whenever zoom is not 1.
        return {{{focal, 0.0, cx}, {0.0, focal, cy}, {0.0, 0.0, 1.0}}};
    }
    std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double, double) const override { return {}; }

private:
    double focal, cx, cy;
    std::function<bool(const orvanta::PixelCoordinates &)> fails;
    double projectionFocal;
};

inline std::shared_ptr<util::Bitmap> imageOf(int width, int height, orvanta::ColorFormat format) {
    return util::Bitmap::create(width, height, format);
}

inline orvanta::Pose poseAt(double x, double y, double z) {
    orvanta::Pose pose{};
    pose.position = {x, y, z};
    // Identity rotation, with w last.
    pose.orientation = {0.0, 0.0, 0.0, 1.0};
    return pose;
}

// Sets the pose, camera, image and depth scale; the frame's other fields keep their defaults.
inline std::shared_ptr<orvanta::mapping::Frame> frameOf(std::shared_ptr<const orvanta::Camera> camera,
                                                        std::shared_ptr<const orvanta::Bitmap> image,
                                                        double depthScale = -1.0) {
    auto frame = std::make_shared<orvanta::mapping::Frame>();
    frame->cameraPose.pose = poseAt(0.0, 0.0, 0.0);
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

} // namespace test

#endif
