/*
 * Converts between public value types and Eigen and leaves the projection itself to a tracker
 * camera, which must be set before any of these methods is called. The scaled variant maps pixels
 * to the tracker camera's resolution on the way in and back on the way out. Both build their
 * OpenGL matrix through one shared method.
 */
#include "api/public/camera_impl.h"

namespace api {
namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Matrix4 = std::array<std::array<double, 4>, 4>;

Matrix3 intrinsicMatrix(double fx, double fy, double cx, double cy) {
    return {{{fx, 0.0, cx}, {0.0, fy, cy}, {0.0, 0.0, 1.0}}};
}

int widthOf(const tracker::Camera &camera) {
    int width = 0, height = 0;
    camera.imageSize(width, height);
    return width;
}

int heightOf(const tracker::Camera &camera) {
    int width = 0, height = 0;
    camera.imageSize(width, height);
    return height;
}

} // namespace

// The caller's ray seeds the result, so components the tracker camera leaves unwritten come back
// as they were. `ray` is assigned even when false is returned.
bool CameraImpl::pixelToRay(const orvanta::PixelCoordinates &pixel, orvanta::Vector3d &ray) const {
    Eigen::Vector3d result(ray.x, ray.y, ray.z);
    const bool ok = camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), result);
    ray = {result.x(), result.y(), result.z()};
    return ok;
}

bool CameraImpl::rayToPixel(const orvanta::Vector3d &ray, orvanta::PixelCoordinates &pixel) const {
    // Models that fail early write nothing; the caller's pixel is then kept.
    Eigen::Vector2d result(pixel.x, pixel.y);
    const bool ok = camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), result, nullptr);
    pixel = {float(result.x()), float(result.y())};
    return ok;
}

// Carries focal lengths and principal point only; lens distortion, if the model has any, does not
// show in the matrix.
Matrix3 CameraImpl::getIntrinsicMatrix() const {
    const tracker::Camera::Parameters p = camera->parameters();
    return intrinsicMatrix(p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY);
}

Matrix4 CameraImpl::getProjectionMatrixOpenGL(double nearClip, double farClip) const {
    return projectionForSize(widthOf(*camera), heightOf(*camera), nearClip, farClip);
}

Matrix4 CameraImpl::projectionForSize(int width, int height, double nearClip, double farClip) const {
    // A virtual call: a ScaledCamera supplies its scaled intrinsics, so width and height must be
    // of that same resolution.
    const Matrix3 k = getIntrinsicMatrix();
    const double w = double(width), h = double(height), n = nearClip, f = farClip;
    // Pixel x from 0 to w maps to -1..1, and y from 0 to h to 1..-1, as image rows run downwards.
    // Clip w is the camera's z. With n = 1 and f = 3 the third row is (0, 0, 2, -3): z = 1 gives
    // -1 / 1 = -1, z = 3 gives 3 / 3 = 1. n and f must differ.
    const Matrix4 a = {{{2.0 / w, 0.0, -1.0, 0.0},
                        {0.0, -2.0 / h, 1.0, 0.0},
                        {0.0, 0.0, (f + n) / (f - n), -2.0 * f * n / (f - n)},
                        {0.0, 0.0, 1.0, 0.0}}};
    Matrix4 k4{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) k4[r][c] = k[r][c];
    // Lets the depth offset in the last column through; with 0 here it would vanish from the
    // product.
    k4[3][3] = 1.0;
    Matrix4 result{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 4; ++i) result[r][c] += a[r][i] * k4[i][c];
    return result;
}

// `camera` is the base class member, already set when the scales are computed; the parameter has
// been moved from by then. A 640 pixel wide camera shown at 320 has scaleX = 0.5.
ScaledCamera::ScaledCamera(std::shared_ptr<const tracker::Camera> trackerCamera, int width, int height)
    : CameraImpl(std::move(trackerCamera)), width(width), height(height),
      scaleX(double(width) / double(widthOf(*camera))), scaleY(double(height) / double(heightOf(*camera))) {}

bool ScaledCamera::pixelToRay(const orvanta::PixelCoordinates &pixel, orvanta::Vector3d &ray) const {
    Eigen::Vector3d result(ray.x, ray.y, ray.z);
    // Back to tracker pixels first: at scale 0.5, x = 100 is looked up as 200.
    const bool ok = camera->pixelToRay(Eigen::Vector2d(pixel.x / scaleX, pixel.y / scaleY), result);
    ray = {result.x(), result.y(), result.z()};
    return ok;
}

bool ScaledCamera::rayToPixel(const orvanta::Vector3d &ray, orvanta::PixelCoordinates &pixel) const {
    // Not initialised, so it may be read only after the call below has succeeded.
    Eigen::Vector2d result;
    if (!camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), result, nullptr)) return false;
    pixel = {float(result.x() * scaleX), float(result.y() * scaleY)};
    return true;
}

Matrix3 ScaledCamera::getIntrinsicMatrix() const {
    const tracker::Camera::Parameters p = camera->parameters();
    return intrinsicMatrix(scaleX * p.focalLengthX, scaleY * p.focalLengthY, scaleX * p.principalPointX,
                           scaleY * p.principalPointY);
}

Matrix4 ScaledCamera::getProjectionMatrixOpenGL(double nearClip, double farClip) const {
    return projectionForSize(width, height, nearClip, farClip);
}

} // namespace api

namespace orvanta {

// Skew in k is ignored and k[2][2] is not divided out, so k must be scaled to have 1 there.
std::unique_ptr<Camera> Camera::buildPinhole(const std::array<std::array<double, 3>, 3> &k, int width, int height) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = k[0][0];
    parameters.focalLengthY = k[1][1];
    parameters.principalPointX = k[0][2];
    parameters.principalPointY = k[1][2];
    parameters.model = tracker::Camera::PINHOLE;
    parameters.fieldOfViewDegrees = 180.0f;
    return std::make_unique<api::CameraImpl>(tracker::Camera::create(parameters, width, height, nullptr));
}

} // namespace orvanta
