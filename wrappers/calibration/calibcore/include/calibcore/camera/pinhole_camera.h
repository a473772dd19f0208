/*
 * Divides by depth and applies focal lengths and principal point, with no iteration and no domain
 * limit besides the minimum depth. The Jacobian overload takes its pixel and validity from the
 * plain one, and unproject returns the unit ray through a pixel.
 */
#ifndef ORVANTA_CALIBCORE_CAMERA_PINHOLE_CAMERA_H
#define ORVANTA_CALIBCORE_CAMERA_PINHOLE_CAMERA_H

// Pinhole model without distortion: parameters fx, fy, cx, cy.

#include "calibcore/camera/camera_common.h"

#include <cmath>

namespace calibcore {

template <class Scalar = double>
class PinholeCamera : public CalibCameraBase<Scalar, 4> {
    using Base = CalibCameraBase<Scalar, 4>;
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

    // The division comes before the depth test, so z = 0 writes a
    // non-finite pixel and reports it invalid.
    bool project(const Vec4 &p, Vec2 &pixel) const {
        pixel[0] = param_[0] * p[0] / p[2] + param_[2];
        pixel[1] = param_[1] * p[1] / p[2] + param_[3];
        return p[2] >= Scalar(CAMERA_MIN_DEPTH);
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar x = p[0], y = p[1], z = p[2];
        const bool valid = project(p, pixel);
        // Filled in whatever valid says, so z = 0 leaves non-finite entries. The fourth column
        // stays zero because the homogeneous coordinate plays no part.
        Mat24 &jp = *d_proj_d_p3d;
        jp.setZero();
        jp(0, 0) = fx / z;
        jp(0, 2) = -fx * x / (z * z);
        jp(1, 1) = fy / z;
        jp(1, 2) = -fy * y / (z * z);
        Mat2N &jc = *d_proj_d_param;
        jc.setZero();
        jc(0, 0) = x / z;
        jc(1, 1) = y / z;
        jc(0, 2) = Scalar(1);
        jc(1, 3) = Scalar(1);
        return valid;
    }

    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Scalar mx = (pixel[0] - param_[2]) / param_[0];
        const Scalar my = (pixel[1] - param_[3]) / param_[1];
        // The ray points forward with unit length: a pixel 0.75·fx right of the principal point
        // has length = 1.25 and gives (0.6, 0, 0.8).
        const Scalar length = std::sqrt(mx * mx + my * my + Scalar(1));
        ray << mx / length, my / length, Scalar(1) / length, Scalar(0);
        return true;
    }

    // No parameter is clamped; the focal lengths must stay non-zero, since unproject divides by
    // them.
    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
    }
};

} // namespace calibcore

#endif
