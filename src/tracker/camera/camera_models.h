#ifndef ORVANTA_TRACKER_CAMERA_CAMERA_MODELS_H
#define ORVANTA_TRACKER_CAMERA_CAMERA_MODELS_H

// Builders of the model classes, each hidden in its own source file; only
// the camera factory calls them.

#include "tracker/camera/camera.h"

#include <memory>

namespace tracker {

std::unique_ptr<Camera> buildPinholeCamera(const Camera::Parameters &parameters, int width, int height,
                                           const Eigen::Matrix3d *rotation);
// Four (or no) coefficients: the polynomial model; 18: the full model.
std::unique_ptr<Camera> buildKannalaBrandtCamera(const Camera::Parameters &parameters, int width, int height,
                                                 const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildBrownConradyCamera(const Camera::Parameters &parameters, int width, int height,
                                                const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildCylindricalCamera(const Camera::Parameters &parameters, int width, int height,
                                               const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildOmnidirCamera(const Camera::Parameters &parameters, int width, int height,
                                           const Eigen::Matrix3d *rotation);

// d(X / Z, Y / Z)/d(X, Y, Z).
inline Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Vector3d &ray) {
    const double inverseZ = 1.0 / ray.z();
    Eigen::Matrix<double, 2, 3> p;
    // clang-format off
    p << inverseZ, 0.0, -ray.x() * inverseZ * inverseZ,
        0.0, inverseZ, -ray.y() * inverseZ * inverseZ;
    // clang-format on
    return p;
}

} // namespace tracker

#endif
