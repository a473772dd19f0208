/*
 * Projects through an ellipsoid-like distance, in which beta weights the lateral part and alpha
 * blends the distance with the depth. The free function does the projection for the whole family
 * and, on request, its Jacobians; the class passes in its stored parameters and adds the
 * closed-form inverse and the update. applyInc keeps alpha and beta in the range that the square
 * roots and divisions rely on.
 */
#ifndef ORVANTA_CALIBCORE_CAMERA_EXTENDED_UNIFIED_CAMERA_H
#define ORVANTA_CALIBCORE_CAMERA_EXTENDED_UNIFIED_CAMERA_H

// Extended unified model: parameters fx, fy, cx, cy, alpha, beta.

#include "calibcore/camera/camera_common.h"

#include <algorithm>
#include <cmath>

namespace calibcore {

// The validity bound w of the unified family: the projection is valid for
// z > -w·d.
// Projection of the unified family: d = √(β·(x² + y²) + z²),
// D = α·d + (1 − α)·z, u = fx·x/D + cx, v = fy·y/D + cy, valid for
// z > −w·d with w from α; the unified model is the case β = 1. With
// Jacobians, the parameter columns are fx, fy, cx, cy, α, β.
template <class Scalar>
bool projectUnifiedFamily(const Eigen::Matrix<Scalar, 4, 1> &intrinsics, const Scalar &alpha, const Scalar &beta,
                          const Eigen::Matrix<Scalar, 4, 1> &p, Eigen::Matrix<Scalar, 2, 1> &pixel,
                          Eigen::Matrix<Scalar, 2, 4> *d_proj_d_p3d = nullptr,
                          Eigen::Matrix<Scalar, 2, 6> *d_proj_d_param = nullptr) {
    const Scalar &fx = intrinsics[0], &fy = intrinsics[1], &cx = intrinsics[2], &cy = intrinsics[3];
    const Scalar x = p[0], y = p[1], z = p[2];
    const Scalar r2 = x * x + y * y;
    const Scalar d = std::sqrt(beta * r2 + z * z);
    // With alpha = 0.5, beta = 5 and p = (1, 0, 2): d = 3, norm = 2.5 and x/norm = 0.4.
    const Scalar norm = alpha * d + (Scalar(1) - alpha) * z;
    pixel[0] = fx * x / norm + cx;
    pixel[1] = fy * y / norm + cy;
    // Up to alpha = 0.5 this bound is exactly the condition norm > 0; above it, it is the
    // condition that e, the factor in the depth derivatives below, stays positive. Choosing the
    // branch by alpha also keeps the divisor away from zero.
    const Scalar w = alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha : alpha / (Scalar(1) - alpha);
    const bool valid = z > -w * d;
    // The point Jacobian pointer alone decides, so whoever passes it must pass the parameter
    // Jacobian as well.
    if (!d_proj_d_p3d) return valid;

    const Scalar norm2 = norm * norm;
    const Scalar denom = norm2 * d;
    // e / d is the derivative of norm by z. The fourth column of the point Jacobian stays zero
    // because p[3] is not read.
    const Scalar e = alpha * z + (Scalar(1) - alpha) * d;
    Eigen::Matrix<Scalar, 2, 4> &jp = *d_proj_d_p3d;
    jp.setZero();
    jp(0, 0) = fx * (norm * d - alpha * beta * x * x) / denom;
    jp(0, 1) = -fx * alpha * beta * x * y / denom;
    jp(1, 0) = -fy * alpha * beta * x * y / denom;
    jp(1, 1) = fy * (norm * d - alpha * beta * y * y) / denom;
    jp(0, 2) = -fx * x * e / denom;
    jp(1, 2) = -fy * y * e / denom;

    Eigen::Matrix<Scalar, 2, 6> &jc = *d_proj_d_param;
    jc.setZero();
    jc(0, 0) = x / norm;
    jc(1, 1) = y / norm;
    jc(0, 2) = Scalar(1);
    jc(1, 3) = Scalar(1);
    // The derivative of norm by alpha is d - z, and by beta it is alpha·r2 / (2·d), which gives
    // the last two columns.
    jc(0, 4) = -fx * x * (d - z) / norm2;
    jc(1, 4) = -fy * y * (d - z) / norm2;
    jc(0, 5) = -fx * x * alpha * r2 / (Scalar(2) * d * norm2);
    jc(1, 5) = -fy * y * alpha * r2 / (Scalar(2) * d * norm2);
    return valid;
}

template <class Scalar = double>
class ExtendedUnifiedCamera : public CalibCameraBase<Scalar, 6> {
    using Base = CalibCameraBase<Scalar, 6>;
    using Base::param_;

public:
    using Base::N;
    using typename Base::Mat2;
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    using Base::Base;

    bool project(const Vec4 &p, Vec2 &pixel) const {
        return projectUnifiedFamily<Scalar>(param_.template head<4>(), param_[4], param_[5], p, pixel);
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        return projectUnifiedFamily<Scalar>(param_.template head<4>(), param_[4], param_[5], p, pixel, d_proj_d_p3d,
                                            d_proj_d_param);
    }

    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &alpha = param_[4], &beta = param_[5];
        const Scalar mx = (pixel[0] - cx) / fx;
        const Scalar my = (pixel[1] - cy) / fy;
        const Scalar r2 = mx * mx + my * my;
        // The limit applies above alpha = 0.5, where the root below could turn negative: alpha =
        // 0.75 and beta = 2 allow r2 < 1. The ray is written even when the result is false.
        const bool valid = !(alpha > Scalar(0.5) && r2 >= Scalar(1) / ((Scalar(2) * alpha - Scalar(1)) * beta));
        const Scalar mz =
            (Scalar(1) - beta * alpha * alpha * r2) /
            (alpha * std::sqrt(Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * beta * r2) + Scalar(1) - alpha);
        // Normalises the ray. For alpha = 0.5, beta = 5 and mx = 0.4, mz is 0.8, which gives back
        // the direction (1, 0, 2).
        const Scalar length = std::sqrt(r2 + mz * mz);
        ray << mx / length, my / length, mz / length, Scalar(0);
        return valid;
    }

    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
        param_[4] = std::clamp(param_[4], Scalar(0), Scalar(1));
        // beta has a lower limit but no upper one; a negative beta could make the root in the
        // projection imaginary.
        param_[5] = std::max(param_[5], Scalar(1e-5));
    }
};

} // namespace calibcore

#endif
