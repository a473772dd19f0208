#ifndef ORVANTA_CAMERA_H
#define ORVANTA_CAMERA_H

// Public camera model and camera pose. Pixels: x right, y down, the centre of
// the top-left pixel at (0, 0); camera coordinates have z along the optical
// axis; matrices are std::arrays of rows.

#include "orvanta/export.h"
#include "orvanta/types.h"

#include <array>
#include <memory>

namespace orvanta {

class ORVANTA_EXPORT Camera {
public:
    // Ray through the pixel in camera coordinates; false when the pixel
    // cannot be unprojected (the ray is then meaningless).
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    // Pixel of a ray in camera coordinates; false when it cannot be projected.
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    // Undistorted intrinsic matrix in the OpenCV convention.
    virtual std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const = 0;
    // OpenGL projection: camera z forward, clip w = z, normalised device y up.
    virtual std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;
    // Inline, so that every library calling through it has its type
    // information.
    virtual ~Camera() = default;

    // Distortion-free pinhole camera; only the focal lengths and the
    // principal point of the matrix are read.
    static std::unique_ptr<Camera> buildPinhole(const std::array<std::array<double, 3>, 3> &intrinsicMatrix, int width,
                                                int height);
};

// The pose of one camera together with its model.
struct ORVANTA_EXPORT CameraPose {
    Pose pose; // camera-to-world
    Vector3d velocity; // of the camera centre
    std::shared_ptr<const Camera> camera;

    std::array<std::array<double, 4>, 4> getCameraToWorldMatrix() const;
    std::array<std::array<double, 4>, 4> getWorldToCameraMatrix() const;
    Vector3d getPosition() const;
    // World ray through a pixel: origin is the camera centre. False when the
    // pixel cannot be unprojected or there is no camera.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const;
    // False when the point cannot be projected or there is no camera.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;

    // Pose of a camera rigidly attached to an output pose moving with
    // `velocity` and `angularVelocity`.
    static CameraPose fromOutputPose(const Pose &outputPose, const Vector3d &velocity, const Vector3d &angularVelocity,
                                     std::shared_ptr<const Camera> camera,
                                     const std::array<std::array<double, 4>, 4> &cameraToOutput);
};

} // namespace orvanta

#endif
