/*
 * Tests rotations against fixed tolerances and repairs them through a quaternion round trip. The
 * rigid transform check passes a copy of its rotation block through the rotation check, writes it
 * back, then tests the bottom row; problems are reported as warnings, not to the caller.
 */
#include "util/math/transform_check.h"
#include "util/base/error.h"

#include <Eigen/Geometry>

#include <cmath>

namespace util {

bool isRotationMatrix(const Eigen::Matrix3d &rotation) {
    // A reflection is orthonormal too, but its determinant of -1 gives 2 here and fails. NaN
    // entries pass this comparison and are rejected by the next one.
    if (std::abs(1.0 - rotation.determinant()) > 0.001) return false;
    return (rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm() <= 0.01;
}

Eigen::Matrix3d orthonormalizeRotation(const Eigen::Matrix3d &rotation) {
    // Eigen converts by the trace, or from the largest diagonal element when
    // the trace is not positive.
    Eigen::Quaterniond q(rotation);
    if (q.norm() > 0.0) q.normalize();
    return q.toRotationMatrix();
}

void checkRotationMatrix(Eigen::Matrix3d &rotation, const std::string &name) {
    if (isRotationMatrix(rotation)) return;
    const Eigen::Matrix3d repaired = orthonormalizeRotation(rotation);
    // The repaired matrix must pass the same test before it replaces the caller's; otherwise the
    // input stays untouched.
    if (isRotationMatrix(repaired)) {
        rotation = repaired;
        warn("Calibration: %s has invalid rotation matrix (automatically normalized)\n", name.c_str());
    } else {
        warn("Calibration: %s has invalid rotation matrix!\n", name.c_str());
    }
}

void checkRigidTransform(Eigen::Matrix4d &transform, const std::string &name) {
    Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    checkRotationMatrix(rotation, name);
    transform.topLeftCorner<3, 3>() = rotation;
    const double tolerance = 0.001;
    if (std::abs(transform(3, 0)) > tolerance || std::abs(transform(3, 1)) > tolerance ||
        std::abs(transform(3, 2)) > tolerance || std::abs(transform(3, 3) - 1.0) > tolerance) {
        warn("Calibration: %s is not valid rigid transformation!\n", name.c_str());
    }
}

} // namespace util
