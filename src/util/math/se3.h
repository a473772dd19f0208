#ifndef ORVANTA_UTIL_MATH_SE3_H
#define ORVANTA_UTIL_MATH_SE3_H

// Rigid transform used for poses, relative poses and sensor extrinsics.
//
// The rotation is kept as an Eigen quaternion (stored scalar last, see the
// storage orders in util/quaternion.h, whose helpers do all the quaternion
// arithmetic here). A transform (t, q) maps a point p to q ⊗ p + t, and
// (T1 · T2)(p) = T1(T2(p)).
//
// Nothing is normalised on construction: callers keep the quaternion at unit
// length, and only fromMatrix, normalized and matrix normalise.

#include "util/math/quaternion.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace util {

template <class TranslationScalar, class RotationScalar = TranslationScalar>
class SE3 {
public:
    using Translation = Eigen::Matrix<TranslationScalar, 3, 1>;
    // Stored x, y, z, w.
    using Rotation = Eigen::Quaternion<RotationScalar>;
    using Matrix3 = Eigen::Matrix<RotationScalar, 3, 3>;
    using Matrix4 = Eigen::Matrix<TranslationScalar, 4, 4>;
    using Point = Eigen::Matrix<TranslationScalar, 3, 1>;

    // Identity.
    SE3()
        : translation_(Translation::Zero()),
          rotation_(RotationScalar(1), RotationScalar(0), RotationScalar(0), RotationScalar(0)) {}

    // Holds exactly these values; the quaternion is not normalised.
    static SE3 fromTranslationQuaternion(const Translation &translation, const Rotation &rotation) {
        SE3 result;
        result.translation_ = translation;
        result.rotation_ = rotation;
        return result;
    }

    // Upper-left 3x3 block and last column of a homogeneous matrix; the bottom
    // row is not read. The quaternion is normalised, so a scaled rotation
    // block still gives a unit quaternion.
    static SE3 fromMatrix(const Matrix4 &m) {
        SE3 result;
        result.rotation_ = normalizedQuaternion(
            quaternionFromScalarFirst(rotationBlockToQuaternionWxyz<RotationScalar>(m.template block<3, 3>(0, 0))));
        result.translation_ = m.template block<3, 1>(0, 3);
        return result;
    }

    const Translation &translation() const { return translation_; }
    const Rotation &rotation() const { return rotation_; }
    // The stored values (translation; quaternion x, y, z, w), which
    // optimisers register as parameter blocks and write in place.
    TranslationScalar *translationData() { return translation_.data(); }
    RotationScalar *rotationData() { return rotation_.coeffs().data(); }

    SE3 operator*(const SE3 &other) const {
        SE3 result;
        result.translation_ = translation_ + rotateByQuaternion(rotation_, other.translation_);
        result.rotation_ = quaternionProduct(rotation_, other.rotation_);
        return result;
    }

    Point operator*(const Point &p) const { return rotateByQuaternion(rotation_, p) + translation_; }

    // Composition onto a single-precision transform, computed in this
    // transform's precision.
    SE3 multiplyFloat(const SE3<float, float> &other) const {
        return *this * fromTranslationQuaternion(other.translation().template cast<TranslationScalar>(),
                                                 other.rotation().template cast<RotationScalar>());
    }

    // Rotation matrix of the stored quaternion as it is: a non-unit
    // quaternion gives a matrix that is not orthonormal.
    Matrix3 rotationMatrix() const { return unitQuaternionToRotationMatrix(rotation_); }

    // Exact inverse for unit quaternions only; the quaternion is not normalised.
    SE3 inverse() const {
        SE3 result;
        result.rotation_ = Rotation(rotation_.w(), -rotation_.x(), -rotation_.y(), -rotation_.z());
        result.translation_ = -rotateByQuaternion(result.rotation_, translation_);
        return result;
    }

    SE3 normalized() const {
        SE3 result = *this;
        result.rotation_ = normalizedQuaternion(rotation_);
        return result;
    }

    // Homogeneous matrix of the transform with its quaternion normalised; an
    // all-zero quaternion is kept and gives an identity rotation block.
    Matrix4 matrix() const {
        Matrix4 m = Matrix4::Identity();
        m.template block<3, 3>(0, 0) =
            unitQuaternionToRotationMatrix(normalizedQuaternion(rotation_)).template cast<TranslationScalar>();
        m.template block<3, 1>(0, 3) = translation_;
        return m;
    }

private:
    static Rotation normalizedQuaternion(const Rotation &q) {
        const RotationScalar squaredNorm = q.coeffs().squaredNorm();
        if (!(squaredNorm > RotationScalar(0))) return q;
        const RotationScalar norm = std::sqrt(squaredNorm);
        return Rotation(q.w() / norm, q.x() / norm, q.y() / norm, q.z() / norm);
    }

    Translation translation_;
    Rotation rotation_;
};

using SE3d = SE3<double, double>;
// Single-precision counterpart; only ever composed onto a double transform.
using SE3f = SE3<float, float>;

} // namespace util

#endif
