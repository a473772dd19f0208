#ifndef ORVANTA_TRACKER_CAMERA_CAMERA_H
#define ORVANTA_TRACKER_CAMERA_CAMERA_H

// Projection model of one calibrated camera: pixels to unit viewing rays and
// rays to pixels. Pixel (0, 0) is the centre of the top-left pixel, x to the
// right, y down; rays are in the physical camera's frame, z along the optical
// axis. Cameras are immutable once built and safe to share between threads.

#include "calibration/camera_model.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {

// The model ids and the model description (`Camera::ModelId`,
// `Camera::Parameters`) come from calibration::CameraModel, which sits below the
// parameters so that calibration records can hold them.
class Camera : public calibration::CameraModel {
public:
    using Jacobian = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera();

    // Unit ray through the pixel. False when the pixel is outside the
    // model's valid region; some models still write the ray then, which
    // callers must not use.
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;

    // Inside the image (and, for some models, unprojectable).
    virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;

    // Pixel of a ray of any positive length, optionally with d(pixel)/d(ray).
    // False when the ray cannot be projected; a true result does not mean
    // that the pixel is inside the image.
    virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian = nullptr) const = 0;

    // Mean of the two focal lengths.
    virtual double focalLength() const = 0;

    virtual void imageSize(int &width, int &height) const = 0;

    // The model as it holds itself (field of view always reported as 180).
    virtual Parameters parameters() const = 0;

    // Rectifying rotation of a virtual camera; identity for physical ones.
    virtual Eigen::Matrix3d rotation() const = 0;

    // (x / z, y / z) of the pixel's ray; false when the ray is invalid or
    // does not point forward.
    bool pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

    // Builds the model that `parameters.model` names. Only the pinhole and
    // cylindrical models take a rectifying rotation.
    static std::unique_ptr<Camera> create(const Parameters &parameters, int width, int height,
                                          const Eigen::Matrix3d *rotation = nullptr);
};

} // namespace tracker

#endif
