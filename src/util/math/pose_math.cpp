/*
 * Inverts and composes rigid 4x4 transforms in closed form, and projects points to inverse-depth
 * coordinates with analytic derivatives; composePoseMatrix() builds on invertTransform(), while
 * the projection stands alone.
 */
#include "util/math/pose_math.h"

namespace util {

Eigen::Matrix4d invertTransform(const Eigen::Matrix4d &t) {
    // The transpose equals the inverse only while this block is a pure rotation.
    const Eigen::Matrix3d rt = t.block<3, 3>(0, 0).transpose();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.block<3, 3>(0, 0) = rt;
    inverse.block<3, 1>(0, 3) = -rt * t.block<3, 1>(0, 3);
    return inverse;
}

Eigen::Matrix4d composePoseMatrix(const Eigen::Vector3d &p, const QuaternionWxyz &q, const Eigen::Matrix4d &t) {
    Eigen::Matrix4d localToWorld = Eigen::Matrix4d::Identity();
    // q maps world to local, so its matrix is transposed to take local axes to the world.
    localToWorld.block<3, 3>(0, 0) = quaternionToRotationMatrix(q).transpose();
    localToWorld.block<3, 1>(0, 3) = p;
    return localToWorld * invertTransform(t);
}

Eigen::Vector3d inverseDepthProjection(const Eigen::Vector3d &p, Eigen::Matrix3d &jacobian,
                                       Eigen::Matrix<double, 3, 9> *secondDerivatives) {
    const double x = p.x(), y = p.y(), z = p.z();
    const Eigen::Vector3d value(x / z, y / z, 1 / z);
    // 0/z keeps the NaN pattern of a zero depth consistent over the block.
    // clang-format off
    jacobian << 1 / z, 0 / z, -value.x() / z,
        0 / z, 1 / z, -value.y() / z,
        0, 0, -value.z() / z;
    // clang-format on
    if (secondDerivatives) {
        const double z2 = z * z, z3 = z2 * z;
        Eigen::Matrix<double, 3, 9> &d = *secondDerivatives;
        d.setZero();
        // Column 3k + c holds Jacobian column c differentiated by coordinate k: the entry -x/z²
        // gives -1/z² by x here and 2x/z³ by z below, which is 0.5 for x = z = 2.
        d(0, 2) = -1 / z2;
        d(1, 3 + 2) = -1 / z2;
        d(0, 6 + 0) = -1 / z2;
        d(1, 6 + 1) = -1 / z2;
        d(0, 6 + 2) = 2 * x / z3;
        d(1, 6 + 2) = 2 * y / z3;
        d(2, 6 + 2) = 2 / z3;
    }
    return value;
}

} // namespace util
