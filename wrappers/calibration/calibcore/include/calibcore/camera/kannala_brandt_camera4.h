/*
 * Projects by bending the incidence angle with an odd polynomial and placing the pixel at that
 * radius, in the direction of the point's x and y. Both project overloads and the inverse use the
 * same two private helpers for the polynomial and its derivative. The inverse solves for the angle
 * by Newton steps and then builds the ray from its sine and cosine. Near the optical axis each
 * direction switches to the pinhole formula, since dividing by the radius would break down there.
 */
#ifndef ORVANTA_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA4_H
#define ORVANTA_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA4_H

// Four-coefficient fisheye model: parameters fx, fy, cx, cy, k1, k2, k3, k4;
// the image radius is θ·(1 + k1θ² + k2θ⁴ + k3θ⁶ + k4θ⁸) for the incidence
// angle θ.

#include "calibcore/camera/camera_common.h"

#include <cmath>

namespace calibcore {

template <class Scalar = double>
class KannalaBrandtCamera4 : public CalibCameraBase<Scalar, 8> {
    using Base = CalibCameraBase<Scalar, 8>;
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

    // Off the axis every point is reported valid, whatever its depth. With zero coefficients, p =
    // (1, 0, 0) has θ = π/2 and lands at u = 1.571·fx + cx.
    bool project(const Vec4 &p, Vec2 &pixel) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r = std::sqrt(x * x + y * y);
        if (r > Scalar(CAMERA_MIN_DEPTH)) {
            // Points at or behind the image plane project too (θ >= π/2).
            const Scalar thetaD = distortedAngle(std::atan2(r, z));
            pixel[0] = fx * x * thetaD / r + cx;
            pixel[1] = fy * y * thetaD / r + cy;
            return true;
        }
        // On the axis thetaD / r tends to 1/z for points in front, so the pinhole formula
        // continues the other branch. Points behind the camera must fail here, which is why the
        // depth is tested in this branch.
        pixel[0] = fx * x / z + cx;
        pixel[1] = fy * y / z + cy;
        return z >= Scalar(CAMERA_MIN_DEPTH);
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r = std::sqrt(x * x + y * y);
        // Taking the pixel and validity from the plain overload keeps them identical in both. The
        // branch below must use the same radius threshold, or the derivatives would belong to the
        // other formula.
        const bool valid = project(p, pixel);
        Mat24 &jp = *d_proj_d_p3d;
        Mat2N &jc = *d_proj_d_param;
        jp.setZero();
        jc.setZero();
        jc(0, 2) = Scalar(1);
        jc(1, 3) = Scalar(1);
        if (r > Scalar(CAMERA_MIN_DEPTH)) {
            const Scalar theta = std::atan2(r, z);
            const Scalar thetaD = distortedAngle(theta);
            const Scalar t = distortedAngleDerivative(theta);
            const Scalar a = x * x + y * y + z * z;
            const Scalar r3 = r * r * r;
            const Scalar dThetaDx = x * z / (r * a);
            const Scalar dThetaDy = y * z / (r * a);
            jp(0, 0) = fx * (thetaD / r + x * t * dThetaDx / r - x * x * thetaD / r3);
            jp(0, 1) = fx * x * (t * dThetaDy / r - y * thetaD / r3);
            jp(1, 0) = fy * y * (t * dThetaDx / r - x * thetaD / r3);
            jp(1, 1) = fy * (thetaD / r + y * t * dThetaDy / r - y * y * thetaD / r3);
            // The derivative of θ by z is -r/a, and its r cancels the division by r.
            jp(0, 2) = -fx * x * t / a;
            jp(1, 2) = -fy * y * t / a;

            jc(0, 0) = x * thetaD / r;
            jc(1, 1) = y * thetaD / r;
            const Scalar theta2 = theta * theta;
            // Column i needs an odd power of θ, starting with θ³ for the first coefficient and
            // rising by θ² each time up to θ⁹.
            Scalar power = theta2 * theta;
            for (int i = 4; i < N; ++i) {
                jc(0, i) = fx * x * power / r;
                jc(1, i) = fy * y * power / r;
                power *= theta2;
            }
        } else {
            // The coefficient columns stay zero here, as the distortion vanishes on the axis. The
            // divisions are not guarded, so z = 0 leaves non-finite entries while valid is false.
            jp(0, 0) = fx / z;
            jp(0, 2) = -fx * x / (z * z);
            jp(1, 1) = fy / z;
            jp(1, 2) = -fy * y / (z * z);
            jc(0, 0) = x / z;
            jc(1, 1) = y / z;
        }
        return valid;
    }

    // Always valid. Near the principal point the ray is (mx, my, 1), not
    // normalised.
    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Scalar mx = (pixel[0] - param_[2]) / param_[0];
        const Scalar my = (pixel[1] - param_[3]) / param_[1];
        const Scalar r = std::sqrt(mx * mx + my * my);
        if (r > Scalar(CAMERA_MIN_DEPTH)) {
            const Scalar theta = unproject(r);
            // Scaling by sin(θ)/r makes the lateral part sin(θ) long, so together with cos(θ) the
            // ray has unit length.
            const Scalar s = std::sin(theta) / r;
            ray << s * mx, s * my, std::cos(theta), Scalar(0);
        } else {
            ray << mx, my, Scalar(1), Scalar(0);
        }
        return true;
    }

    // Incidence angle of a distorted radius: three Newton steps from θ = r.
    Scalar unproject(const Scalar &r) const {
        // Exact at once without distortion. With k1 = 0.1, the other coefficients zero and r = 1,
        // the steps give 0.9231, 0.9217 and 0.9217. The step count is fixed and no residual is
        // tested.
        Scalar theta = r;
        for (int step = 0; step < 3; ++step) theta += (r - distortedAngle(theta)) / distortedAngleDerivative(theta);
        return theta;
    }

    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
    }

private:
    Scalar distortedAngle(const Scalar &theta) const {
        const Scalar t2 = theta * theta;
        return theta * (Scalar(1) + t2 * (param_[4] + t2 * (param_[5] + t2 * (param_[6] + t2 * param_[7]))));
    }

    // Must stay the exact derivative of distortedAngle: the Newton steps and the point Jacobian
    // both depend on it.
    Scalar distortedAngleDerivative(const Scalar &theta) const {
        const Scalar t2 = theta * theta;
        return Scalar(1) +
               t2 * (Scalar(3) * param_[4] +
                     t2 * (Scalar(5) * param_[5] + t2 * (Scalar(7) * param_[6] + t2 * Scalar(9) * param_[7])));
    }
};

} // namespace calibcore

#endif
