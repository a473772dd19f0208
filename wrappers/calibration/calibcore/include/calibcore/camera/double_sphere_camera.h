/*
 * Maps points to pixels and pixels back to rays by way of two spheres shifted against each other
 * by xi, with alpha blending the second distance against the depth. The two project overloads
 * evaluate the same formulas, one adding analytic Jacobians, and both test the depth against
 * validityBound. unproject inverts the mapping in closed form. Everything reads the parameters
 * held in the base by fixed index, and applyInc brings the last two back into range after an
 * update.
 */
#ifndef ORVANTA_CALIBCORE_CAMERA_DOUBLE_SPHERE_CAMERA_H
#define ORVANTA_CALIBCORE_CAMERA_DOUBLE_SPHERE_CAMERA_H

// Double sphere model: parameters fx, fy, cx, cy, xi, alpha.

#include "calibcore/camera/camera_common.h"

#include <algorithm>
#include <cmath>

namespace calibcore {

template <class Scalar = double>
class DoubleSphereCamera : public CalibCameraBase<Scalar, 6> {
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

    // Writes the pixel before validity is known, so a caller must not use it after false; the
    // origin gives NaN and false. With xi = 0, alpha = 0.5 and p = (3, 0, 4): d1 = 5, k = 4, d2 =
    // 5, norm = 4.5, so u = 0.667·fx + cx.
    bool project(const Vec4 &p, Vec2 &pixel) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &xi = param_[4], &alpha = param_[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar d1 = std::sqrt(r2 + z * z);
        const Scalar k = xi * d1 + z;
        const Scalar d2 = std::sqrt(r2 + k * k);
        const Scalar norm = alpha * d2 + (Scalar(1) - alpha) * k;
        pixel[0] = fx * x / norm + cx;
        pixel[1] = fy * y / norm + cy;
        return z > -validityBound() * d1;
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &xi = param_[4], &alpha = param_[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar d1 = std::sqrt(r2 + z * z);
        const Scalar k = xi * d1 + z;
        const Scalar d2 = std::sqrt(r2 + k * k);
        const Scalar norm = alpha * d2 + (Scalar(1) - alpha) * k;
        pixel[0] = fx * x / norm + cx;
        pixel[1] = fy * y / norm + cy;

        const Scalar norm2 = norm * norm;
        // x·b and y·b are the derivatives of norm by x and y, divided by norm²; w below is the
        // same for z, taken through k.
        const Scalar b = ((xi * k / d1 + Scalar(1)) * alpha / d2 + xi * (Scalar(1) - alpha) / d1) / norm2;
        const Scalar dkdz = xi * z / d1 + Scalar(1);
        const Scalar w = (alpha * k * dkdz / d2 + (Scalar(1) - alpha) * dkdz) / norm2;
        Mat24 &jp = *d_proj_d_p3d;
        jp.setZero();
        jp(0, 0) = fx * (Scalar(1) / norm - x * x * b);
        jp(0, 1) = -fx * x * y * b;
        jp(1, 0) = -fy * x * y * b;
        jp(1, 1) = fy * (Scalar(1) / norm - y * y * b);
        jp(0, 2) = -fx * x * w;
        jp(1, 2) = -fy * y * w;

        Mat2N &jc = *d_proj_d_param;
        jc.setZero();
        jc(0, 0) = x / norm;
        jc(1, 1) = y / norm;
        jc(0, 2) = Scalar(1);
        jc(1, 3) = Scalar(1);
        // Minus the derivative of norm by xi, over norm²; for alpha that derivative is d2 - k,
        // hence the factor k - d2 in column 5.
        const Scalar c = (alpha - Scalar(1) - alpha * k / d2) * d1 / norm2;
        jc(0, 4) = fx * x * c;
        jc(1, 4) = fy * y * c;
        jc(0, 5) = fx * x * (k - d2) / norm2;
        jc(1, 5) = fy * y * (k - d2) / norm2;
        return z > -validityBound() * d1;
    }

    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &xi = param_[4], &alpha = param_[5];
        const Scalar mx = (pixel[0] - cx) / fx;
        const Scalar my = (pixel[1] - cy) / fy;
        const Scalar r2 = mx * mx + my * my;
        // Above alpha = 0.5 the square root below needs r2 < 1/(2·alpha - 1), for example r2 < 2
        // at alpha = 0.75. Beyond that limit the ray becomes NaN, and the result is false.
        const bool valid = !(alpha > Scalar(0.5) && r2 >= Scalar(1) / (Scalar(2) * alpha - Scalar(1)));
        const Scalar mz = (Scalar(1) - alpha * alpha * r2) /
                          (alpha * std::sqrt(Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * r2) + Scalar(1) - alpha);
        const Scalar mz2 = mz * mz;
        // Picks the scale that makes (s·mx, s·my, s·mz - xi) a unit vector, so the ray needs no
        // further normalising.
        const Scalar s = (mz * xi + std::sqrt(mz2 + (Scalar(1) - xi * xi) * r2)) / (mz2 + r2);
        ray << s * mx, s * my, s * mz - xi, Scalar(0);
        return valid;
    }

    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
        // Clamping comes after the addition, so the stored change may be smaller than the
        // increment.
        param_[4] = std::clamp(param_[4], Scalar(-1), Scalar(1));
        param_[5] = std::clamp(param_[5], Scalar(0), Scalar(1));
    }

private:
    // The projection is valid for z > -w2·|p|.
    Scalar validityBound() const {
        const Scalar &xi = param_[4], &alpha = param_[5];
        // Both branches keep the divisor at 0.5 or more for alpha in [0, 1]. At alpha = 0.5 and xi
        // = 0, w1 and the bound are 1, which rejects just the points straight behind the camera.
        const Scalar w1 = alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha : alpha / (Scalar(1) - alpha);
        return (w1 + xi) / std::sqrt(Scalar(2) * w1 * xi + xi * xi + Scalar(1));
    }
};

} // namespace calibcore

#endif
