/*
 * Projects 3D points to pixels and turns pixels back into unit rays. Both project overloads run
 * the extended model's shared function with β fixed at 1, so a change there reaches this model
 * too, while unproject has its own closed form. applyInc updates the param_ they all read.
 */
#ifndef ORVANTA_CALIBCORE_CAMERA_UNIFIED_CAMERA_H
#define ORVANTA_CALIBCORE_CAMERA_UNIFIED_CAMERA_H

// Unified model: parameters fx, fy, cx, cy, alpha.

#include "calibcore/camera/camera_common.h"
#include "calibcore/camera/extended_unified_camera.h"

#include <algorithm>
#include <cmath>

namespace calibcore {

template <class Scalar = double>
class UnifiedCamera : public CalibCameraBase<Scalar, 5> {
    using Base = CalibCameraBase<Scalar, 5>;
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
        return projectUnifiedFamily<Scalar>(param_.template head<4>(), param_[4], Scalar(1), p, pixel);
    }

    // The extended model's Jacobians at β = 1, without the β column.
    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        // Six columns are needed because the shared function also writes β's derivative, which
        // Mat2N has no room for.
        Eigen::Matrix<Scalar, 2, 6> withBeta;
        const bool valid = projectUnifiedFamily<Scalar>(param_.template head<4>(), param_[4], Scalar(1), p, pixel,
                                                        d_proj_d_p3d, &withBeta);
        *d_proj_d_param = withBeta.template leftCols<N>();
        return valid;
    }

    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &alpha = param_[4];
        const Scalar mx = (Scalar(1) - alpha) * (pixel[0] - cx) / fx;
        const Scalar my = (Scalar(1) - alpha) * (pixel[1] - cy) / fy;
        const Scalar r2 = mx * mx + my * my;
        const bool valid = !(alpha > Scalar(0.5) && r2 >= Scalar(1) / (Scalar(2) * alpha - Scalar(1)));
        const Scalar xi = alpha / (Scalar(1) - alpha);
        // The larger root of s²·r2 + (s − xi)² = 1, which puts the ray on the unit sphere. With
        // alpha 0.5, mx 0.5 and my 0: xi = 1, s = 2 / 1.25 = 1.6, ray (0.8, 0, 0.6).
        const Scalar s = (xi + std::sqrt(Scalar(1) + (Scalar(1) - xi * xi) * r2)) / (Scalar(1) + r2);
        ray << s * mx, s * my, s - xi, Scalar(0);
        return valid;
    }

    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
        // Clamped after the step, so an alpha of 1.05 is stored as 1; the other four parameters
        // are not bounded here.
        param_[4] = std::clamp(param_[4], Scalar(0), Scalar(1));
    }
};

} // namespace calibcore

#endif
