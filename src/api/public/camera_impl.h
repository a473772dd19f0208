#ifndef ORVANTA_API_PUBLIC_CAMERA_IMPL_H
#define ORVANTA_API_PUBLIC_CAMERA_IMPL_H

// The public camera as a thin wrapper around a tracker camera, and the same
// camera presented at another resolution.

#include "orvanta/camera.h"
#include "tracker/camera/camera.h"

#include <memory>

namespace api {

class CameraImpl : public orvanta::Camera {
public:
    CameraImpl() = default;
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    bool pixelToRay(const orvanta::PixelCoordinates &pixel, orvanta::Vector3d &ray) const override;
    bool rayToPixel(const orvanta::Vector3d &ray, orvanta::PixelCoordinates &pixel) const override;
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override;
    std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    // Set once by whoever makes the camera, before it is shared.
    std::shared_ptr<const tracker::Camera> camera;

protected:
    // The projection of `getIntrinsicMatrix()` for an image of the given size.
    std::array<std::array<double, 4>, 4> projectionForSize(int width, int height, double nearClip,
                                                           double farClip) const;
};

class ScaledCamera : public CameraImpl {
public:
    ScaledCamera(std::shared_ptr<const tracker::Camera> camera, int width, int height);

    bool pixelToRay(const orvanta::PixelCoordinates &pixel, orvanta::Vector3d &ray) const override;
    // Leaves `pixel` untouched when the ray cannot be projected.
    bool rayToPixel(const orvanta::Vector3d &ray, orvanta::PixelCoordinates &pixel) const override;
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override;
    std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    const int width;
    const int height;
    const double scaleX;
    const double scaleY;
};

} // namespace api

#endif
