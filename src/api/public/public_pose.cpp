/*
 * Relates poses to 4x4 matrices and builds the camera pose methods on them. A camera pose maps
 * camera coordinates to world; pixels go out to the world through its rotation and points come
 * back through the inverse matrix. The attached camera may be null, in which case both pixel
 * methods return false.
 */
#include "orvanta/camera.h"

#include "api/public/public_conversions.h"
#include "util/math/quaternion.h"

#include <Eigen/Dense>

namespace orvanta {
namespace {

using Matrix4 = std::array<std::array<double, 4>, 4>;

// The homogeneous form, which does not assume unit length.
Eigen::Matrix3d rotationOf(const Quaternion &q) {
    return util::quaternionToRotationMatrix(util::quaternionToScalarFirst(q));
}

Eigen::Matrix4d toEigen(const Matrix4 &m) {
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) e(r, c) = m[r][c];
    return e;
}

Matrix4 fromEigen(const Eigen::Matrix4d &e) {
    Matrix4 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = e(r, c);
    return m;
}

Vector3d toVector(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3d toEigen(const Vector3d &v) { return {v.x, v.y, v.z}; }

} // namespace

Matrix4 Pose::asMatrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotationOf(orientation);
    m.topRightCorner<3, 1>() = toEigen(position);
    return fromEigen(m);
}

// The last column is the translation; the bottom row is not read, so it is taken to be 0, 0, 0, 1.
Pose Pose::fromMatrix(double time, const Matrix4 &localToWorld) {
    const Eigen::Matrix4d m = toEigen(localToWorld);
    // Eigen converts by the trace method (largest diagonal element when the
    // trace is not positive); the block is used as given.
    const Eigen::Matrix3d block = m.topLeftCorner<3, 3>();
    const Eigen::Quaterniond q(block);
    Pose pose;
    pose.time = time;
    pose.position = {m(0, 3), m(1, 3), m(2, 3)};
    pose.orientation = util::copyQuaternion(q);
    return pose;
}

Matrix4 CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

// A general inverse, computed at each call, which holds even if the upper block is not a pure
// rotation.
Matrix4 CameraPose::getWorldToCameraMatrix() const { return fromEigen(toEigen(pose.asMatrix()).inverse()); }

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const {
    origin = pose.position;
    if (!camera) return false;
    // Starts from the caller's value. `direction` is overwritten even when the camera reports
    // failure, so it means something only on true; without a camera just `origin` is set.
    Vector3d ray = direction;
    const bool ok = camera->pixelToRay(pixel, ray);
    // Only the rotation applies: a direction has no position to translate.
    direction = toVector(rotationOf(pose.orientation) * toEigen(ray));
    return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
    if (!camera) return false;
    // The trailing 1 makes the translation count. The matrix keeps 0, 0, 0, 1 as its bottom row,
    // so no division by the fourth component is needed.
    const Eigen::Vector4d p = toEigen(getWorldToCameraMatrix()) * Eigen::Vector4d(point.x, point.y, point.z, 1.0);
    return camera->rayToPixel(toVector(p.head<3>()), pixel);
}

CameraPose CameraPose::fromOutputPose(const Pose &outputPose, const Vector3d &velocity, const Vector3d &angularVelocity,
                                      std::shared_ptr<const Camera> camera, const Matrix4 &cameraToOutput) {
    // The right factor acts first: camera to output, then output to world. Reversing them would
    // apply the mounting offset in world axes.
    const Eigen::Matrix4d cameraToWorld = toEigen(outputPose.asMatrix()) * toEigen(cameraToOutput);
    CameraPose result;
    result.pose = Pose::fromMatrix(outputPose.time, fromEigen(cameraToWorld));
    result.camera = std::move(camera);
    // Velocity of a point on a rigid body: v + w x (p - origin).
    const Eigen::Vector3d lever = toEigen(result.pose.position) - toEigen(outputPose.position);
    // The lever is in world axes, so both velocities must be too. With v = 0, w = (0, 0, 2) and
    // lever (0, 1, 0) the camera moves at (-2, 0, 0).
    result.velocity = toVector(toEigen(velocity) + toEigen(angularVelocity).cross(lever));
    return result;
}

} // namespace orvanta
