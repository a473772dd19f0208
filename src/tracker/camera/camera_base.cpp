/*
 * Holds the image size and the intrinsic matrix K for the camera models and answers the queries
 * that need nothing else. The constructor builds K without skew, and a derived model may replace
 * it through setIntrinsicMatrix. pixelToNormalized works for any model, as it goes through the
 * virtual pixelToRay.
 */
#include "tracker/camera/camera_base.h"

#include <Eigen/Dense>

#include <cmath>

namespace tracker {

Camera::~Camera() = default;

bool Camera::pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
    Eigen::Vector3d ray;
    // A valid ray may still point sideways or backwards, where x / z has no use as an image
    // coordinate; normalized then stays unwritten.
    if (!pixelToRay(pixel, ray) || !(ray.z() > 0.0)) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

CameraBase::CameraBase(const Parameters &parameters, int width, int height) : imageWidth(width), imageHeight(height) {
    Eigen::Matrix3d k;
    // clang-format off
    k << parameters.focalLengthX, 0.0, parameters.principalPointX,
        0.0, parameters.focalLengthY, parameters.principalPointY,
        0.0, 0.0, 1.0;
    // clang-format on
    setIntrinsicMatrix(k);
}

void CameraBase::setIntrinsicMatrix(const Eigen::Matrix3d &matrix) {
    // Both matrices change together; assigning K alone would leave a stale inverse.
    intrinsicMatrix = matrix;
    // Eigen inverts 3x3 matrices in closed form by cofactors.
    inverseIntrinsicMatrix = matrix.inverse();
}

bool CameraBase::insideImage(const Eigen::Vector2d &pixel) const {
    // std::round takes halves away from zero: 639.5 -> 640, -0.5 -> -1.
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    // For a width of 640, x = -0.4 and 639.4 pass, while -0.5 and 639.5 fail.
    return 0.0 <= x && x < double(imageWidth) && 0.0 <= y && y < double(imageHeight);
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const { return insideImage(pixel); }

double CameraBase::focalLength() const { return 0.5 * (intrinsicMatrix(0, 0) + intrinsicMatrix(1, 1)); }

void CameraBase::imageSize(int &width, int &height) const {
    width = imageWidth;
    height = imageHeight;
}

Eigen::Matrix3d CameraBase::rotation() const { return Eigen::Matrix3d::Identity(); }

// A skew term in K is not carried over, nor is the image size.
Camera::Parameters CameraBase::describe(std::int32_t model, const std::vector<double> &coefficients) const {
    Parameters p;
    p.focalLengthX = intrinsicMatrix(0, 0);
    p.focalLengthY = intrinsicMatrix(1, 1);
    p.principalPointX = intrinsicMatrix(0, 2);
    p.principalPointY = intrinsicMatrix(1, 2);
    p.model = model;
    p.distortionCoefficients = coefficients;
    // A model's own field-of-view limit is lost here, so a camera rebuilt from this description
    // gets 180 degrees.
    p.fieldOfViewDegrees = 180.0f;
    return p;
}

double halfFieldOfViewRadians(float fieldOfViewDegrees) { return double(fieldOfViewDegrees) * 0.5 / 180.0 * M_PI; }

} // namespace tracker
