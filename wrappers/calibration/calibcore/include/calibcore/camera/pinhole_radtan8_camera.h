/*
 * Divides a point by its depth, distorts the normalised result and scales it to pixels; the
 * inverse undoes the distortion by Newton steps using the Jacobian that distort supplies. Since
 * the distortion can fold back on itself far from the centre, projection and unprojection both
 * reject radii beyond a stored bound. That bound comes from the constructor or from a search over
 * the current parameters, and applyInc repeats the search after every update, so bound and
 * parameters change together.
 */
#ifndef ORVANTA_CALIBCORE_CAMERA_PINHOLE_RADTAN8_CAMERA_H
#define ORVANTA_CALIBCORE_CAMERA_PINHOLE_RADTAN8_CAMERA_H

// Pinhole model with rational radial and tangential distortion: parameters
// fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6. The model also keeps rpmax,
// the largest normalised radius up to which the distortion is invertible
// (0: no bound); it is derived from the parameters, never optimised.

#include "calibcore/camera/camera_common.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace calibcore {

template <class Scalar = double>
class PinholeRadtan8Camera : public CalibCameraBase<Scalar, 12> {
    using Base = CalibCameraBase<Scalar, 12>;
    using Base::param_;

public:
    using Base::N;
    using typename Base::Mat2;
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    // The value that asks the constructor to compute the bound.
    static constexpr double UNSET_RPMAX = -1.0;

    PinholeRadtan8Camera() : Base(), rpmax_(Scalar(0)) {}
    PinholeRadtan8Camera(const VecN &param, Scalar rpmax) : Base(param), rpmax_(rpmax) {
        // The comparison is exact, so any other value, 0 included, is kept as given. The search
        // reads the parameters and therefore has to follow the base's construction.
        if (rpmax_ == Scalar(UNSET_RPMAX)) rpmax_ = computeRpmax();
    }

    const VecN &getParam() const { return param_; }
    Scalar getRpmax() const { return rpmax_; }

    // Distortion of a normalised point with its (mandatory) 2x2 Jacobian.
    void distort(const Vec2 &undistorted, Vec2 &distorted, Mat2 *d_dist_d_undist) const {
        CALIBCORE_ASSERT(d_dist_d_undist);
        const Scalar &k1 = param_[4], &k2 = param_[5], &p1 = param_[6], &p2 = param_[7];
        const Scalar &k3 = param_[8], &k4 = param_[9], &k5 = param_[10], &k6 = param_[11];
        const Scalar mx = undistorted[0], my = undistorted[1];
        const Scalar r2 = mx * mx + my * my;
        const Scalar num = Scalar(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
        const Scalar den = Scalar(1) + r2 * (k4 + r2 * (k5 + r2 * k6));
        const Scalar dr = num / den;
        distorted[0] = mx * dr + Scalar(2) * p1 * mx * my + p2 * (r2 + Scalar(2) * mx * mx);
        distorted[1] = my * dr + Scalar(2) * p2 * mx * my + p1 * (r2 + Scalar(2) * my * my);

        // These derivatives are by r2, not by the radius; the chain rule then brings in 2·mx and
        // 2·my, which is where the factors of 2 in the Jacobian come from.
        const Scalar numDerivative = k1 + r2 * (Scalar(2) * k2 + Scalar(3) * r2 * k3);
        const Scalar denDerivative = k4 + r2 * (Scalar(2) * k5 + Scalar(3) * r2 * k6);
        const Scalar drDerivative = (numDerivative * den - num * denDerivative) / (den * den);
        Mat2 &j = *d_dist_d_undist;
        j(0, 0) = dr + Scalar(2) * mx * mx * drDerivative + Scalar(2) * p1 * my + Scalar(6) * p2 * mx;
        j(0, 1) = Scalar(2) * mx * my * drDerivative + Scalar(2) * p1 * mx + Scalar(2) * p2 * my;
        // The matrix is symmetric: both mixed derivatives are 2·mx·my·dr' + 2·p1·mx + 2·p2·my.
        j(1, 0) = j(0, 1);
        j(1, 1) = dr + Scalar(2) * my * my * drDerivative + Scalar(6) * p1 * my + Scalar(2) * p2 * mx;
    }

    bool project(const Vec4 &p, Vec2 &pixel) const {
        // Divides before testing the depth, so z = 0 yields a non-finite pixel together with
        // false. The bound is checked against this undistorted radius, not the distorted one. The
        // Jacobian j is computed because distort demands it and is then dropped.
        const Vec2 m(p[0] / p[2], p[1] / p[2]);
        Vec2 d;
        Mat2 j;
        distort(m, d, &j);
        pixel[0] = param_[0] * d[0] + param_[2];
        pixel[1] = param_[1] * d[1] + param_[3];
        return p[2] >= Scalar(CAMERA_MIN_DEPTH) && withinBound(m.squaredNorm());
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar &k1 = param_[4], &k2 = param_[5], &k3 = param_[8];
        const Scalar &k4 = param_[9], &k5 = param_[10], &k6 = param_[11];
        const Scalar z = p[2];
        const Vec2 m(p[0] / z, p[1] / z);
        const Scalar mx = m[0], my = m[1];
        Vec2 d;
        Mat2 j;
        distort(m, d, &j);
        pixel[0] = fx * d[0] + param_[2];
        pixel[1] = fy * d[1] + param_[3];

        Mat24 &jp = *d_proj_d_p3d;
        jp.setZero();
        jp(0, 0) = fx * j(0, 0) / z;
        jp(0, 1) = fx * j(0, 1) / z;
        // m changes with depth by -m/z, so the depth column is the distortion Jacobian times that
        // vector.
        jp(0, 2) = -fx * (j(0, 0) * mx + j(0, 1) * my) / z;
        jp(1, 0) = fy * j(1, 0) / z;
        jp(1, 1) = fy * j(1, 1) / z;
        jp(1, 2) = -fy * (j(1, 0) * mx + j(1, 1) * my) / z;

        const Scalar r2 = mx * mx + my * my;
        const Scalar r4 = r2 * r2;
        const Scalar r6 = r4 * r2;
        // The same numerator and denominator as in distort, which does not hand them out; the two
        // places must change together.
        const Scalar num = Scalar(1) + k1 * r2 + k2 * r4 + k3 * r6;
        const Scalar den = Scalar(1) + k4 * r2 + k5 * r4 + k6 * r6;
        Mat2N &jc = *d_proj_d_param;
        jc.setZero();
        jc(0, 0) = d[0];
        jc(1, 1) = d[1];
        jc(0, 2) = Scalar(1);
        jc(1, 3) = Scalar(1);
        // Columns of k1, k2, k3 (numerator) and k4, k5, k6 (denominator).
        const std::array<int, 3> numColumns{4, 5, 8};
        const std::array<int, 3> denColumns{9, 10, 11};
        const std::array<Scalar, 3> powers{r2, r4, r6};
        for (int i = 0; i < 3; ++i) {
            jc(0, numColumns[i]) = fx * mx * powers[i] / den;
            jc(1, numColumns[i]) = fy * my * powers[i] / den;
            // A denominator coefficient enters through num/den, whose derivative is
            // -num·power/den².
            jc(0, denColumns[i]) = -fx * mx * powers[i] * num / (den * den);
            jc(1, denColumns[i]) = -fy * my * powers[i] * num / (den * den);
        }
        jc(0, 6) = Scalar(2) * fx * mx * my;
        // Derivative by p2 of its term r2 + 2·mx², written out as 3·mx² + my²; column 6 belongs to
        // p1.
        jc(0, 7) = fx * (Scalar(3) * mx * mx + my * my);
        jc(1, 6) = fy * (mx * mx + Scalar(3) * my * my);
        jc(1, 7) = Scalar(2) * fy * mx * my;
        return z >= Scalar(CAMERA_MIN_DEPTH) && withinBound(r2);
    }

    // Newton iteration on the normalised point, at most 5 steps.
    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Vec2 target = this->normalizedPixel(pixel);
        Vec2 m = target;
        for (int step = 0; step < 5; ++step) {
            Vec2 d;
            Mat2 j;
            distort(m, d, &j);
            const Vec2 residual = d - target;
            // The residual was measured before this update, so on the final pass the correction is
            // still applied and then the loop ends.
            m -= j.inverse() * residual;
            if (residual.norm() < Scalar(CAMERA_MIN_DEPTH)) break;
        }
        const Scalar length = std::sqrt(m.squaredNorm() + Scalar(1));
        ray << m[0] / length, m[1] / length, Scalar(1) / length, Scalar(0);
        // The result reflects the bound alone; the ray is written in either case.
        return withinBound(m.squaredNorm());
    }

    // Radius at which the distortion folds back, by gradient ascent on
    // |distort(m)|² from a point near the centre; 0 when the ascent leaves
    // the image's reach first (no fold). The stored bound is not changed.
    Scalar computeRpmax() const {
        // Unbounded unprojections while searching.
        PinholeRadtan8Camera unbounded = *this;
        // The copy brings along the current bound, which may be the previous parameters' value or
        // the constructor's -1, whose square would cut off every radius above 1.
        unbounded.rpmax_ = Scalar(0);
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];

        Vec4 ray;
        // Starts at distorted coordinates (0.1, 0.1) because the gradient is zero at the centre
        // itself and the ascent would hardly move from there. With the bound off, withinBound
        // accepts any radius, so startValid is true.
        const bool startValid = unbounded.unproject(Vec2(Scalar(0.1) * fx + cx, Scalar(0.1) * fy + cy), ray);
        CALIBCORE_ASSERT(startValid);
        Vec2 m = ray.template head<2>() / ray[2];

        // The image size is not known here, so it is taken as twice the principal point: cx = 320
        // and cy = 240 stand for 640 by 480.
        const std::array<Vec2, 4> corners{Vec2(Scalar(0), Scalar(0)), Vec2(Scalar(2) * cx, Scalar(0)),
                                          Vec2(Scalar(0), Scalar(2) * cy), Vec2(Scalar(2) * cx, Scalar(2) * cy)};
        Scalar largest = Scalar(-1);
        for (const Vec2 &corner : corners) {
            unbounded.unproject(corner, ray);
            largest = std::max(largest, (ray.template head<2>() / ray[2]).squaredNorm());
        }
        // The factor applies to the squared radius, so the search may go about 1.22 times as far
        // out as the farthest corner.
        const Scalar limit = Scalar(1.5) * largest;

        Scalar previous = distortedSquaredNorm(m);
        for (int step = 1;; ++step) {
            // The sign follows the coordinate, so the difference is taken away from the centre,
            // and dividing by the signed step keeps the gradient's sign right. The step grows with
            // coordinates above 1: at 2 it is 2e-5.
            const Scalar hx = (m[0] < Scalar(0) ? Scalar(-1) : Scalar(1)) * Scalar(1e-5) * std::max(m[0], Scalar(1));
            const Scalar hy = (m[1] < Scalar(0) ? Scalar(-1) : Scalar(1)) * Scalar(1e-5) * std::max(m[1], Scalar(1));
            const Scalar here = distortedSquaredNorm(m);
            const Vec2 gradient((distortedSquaredNorm(Vec2(m[0] + hx, m[1])) - here) / hx,
                                (distortedSquaredNorm(Vec2(m[0], m[1] + hy)) - here) / hy);
            // Without distortion the gradient is 2·m, so each step stretches m by 1.2. For fx = fy
            // = 320 and a 640 by 480 image the limit is 2.34, the squared radius starts at 0.02
            // and passes the limit on the 14th step, giving 0.
            m += Scalar(0.1) * gradient;
            const Scalar a = m.squaredNorm();
            if (a > limit) return Scalar(0);
            const Scalar current = distortedSquaredNorm(m);
            // At a fold the distorted radius peaks, so its square stops changing; a relative
            // change under 0.01% counts as arrival, and step 999 ends the search in any case. The
            // factor 0.85 keeps the bound inside the fold: a radius of 1.2 gives 1.02.
            if (std::abs(current - previous) < Scalar(1e-4) * previous || step == 999)
                return Scalar(0.85) * std::sqrt(a);
            previous = current;
        }
    }

    // Adds the increment and recomputes the bound for the new parameters.
    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
        // Has to follow the addition, and it replaces a bound that was passed to the constructor,
        // even 0. Each update therefore costs a full search.
        rpmax_ = computeRpmax();
    }

private:
    // Compares squares to avoid a root, and the limit itself is accepted. With a bound of 1.02,
    // (1, 0, 1) passes with r2 = 1 and (1.1, 0, 1) fails with 1.21.
    bool withinBound(const Scalar &r2) const { return rpmax_ == Scalar(0) || r2 <= rpmax_ * rpmax_; }

    // The height that computeRpmax climbs; it falls again once the distortion folds back.
    Scalar distortedSquaredNorm(const Vec2 &m) const {
        Vec2 d;
        Mat2 j;
        distort(m, d, &j);
        return d.squaredNorm();
    }

    // A radius in undistorted normalised coordinates, with 0 meaning no limit.
    Scalar rpmax_;
};

} // namespace calibcore

#endif
