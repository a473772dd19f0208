#ifndef ORVANTA_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA18_H
#define ORVANTA_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA18_H

// Generic fisheye model with radial, asymmetric radial and tangential terms.
// Parameters: fx, fy, cx, cy; k1..k4 (radial polynomial in θ); l1..l3 and
// i1..i4 (asymmetric radial term); m1..m3 and j1..j4 (tangential term).
// Jacobians come from forward-mode dual numbers through the same code as the
// values.

#include "calibcore/camera/camera_common.h"

#include <ceres/jet.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace calibcore {

template <class Scalar = double>
class KannalaBrandtCamera18 : public CalibCameraBase<Scalar, 22> {
    using Base = CalibCameraBase<Scalar, 22>;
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

    // Distorted normalised point of the x and y components of a unit bearing;
    // false outside the model's domain (not a forward bearing). The bearing
    // (T) and the parameters (P) may be of different number types: the
    // geometry is evaluated in T alone, so that derivatives by the parameters
    // do not carry through the square roots and the arc cosine.
    template <class T, class P, class R = decltype(std::declval<T>() * std::declval<P>())>
    static bool distortBearing(const Eigen::Matrix<P, N, 1> &param, const T &xs, const T &ys, R &mx, R &my) {
        using std::acos;
        using std::sqrt;
        const T q = xs * xs + ys * ys;
        if (q > T(1)) return false;
        const T zs = sqrt(T(1) - q);
        if (zs <= T(0)) return false;
        const T theta = acos(zs);
        const T r = sqrt(q);
        if (r < T(1e-6)) {
            mx = R(xs);
            my = R(ys);
            return true;
        }
        const T cosPhi = xs / r;
        const T sinPhi = ys / r;
        const T cos2Phi = T(1) - T(2) * sinPhi * sinPhi;
        const T sin2Phi = T(2) * sinPhi * cosPhi;
        const T t2 = theta * theta;
        const R radial = theta * (Scalar(1) + t2 * (param[4] + t2 * (param[5] + t2 * (param[6] + t2 * param[7]))));
        const R asymmetric = theta * (param[8] + t2 * (param[9] + t2 * param[10])) *
                             (param[14] * cosPhi + param[15] * sinPhi + param[16] * cos2Phi + param[17] * sin2Phi);
        const R tangential = theta * (param[11] + t2 * (param[12] + t2 * param[13])) *
                             (param[18] * cosPhi + param[19] * sinPhi + param[20] * cos2Phi + param[21] * sin2Phi);
        const R bigR = radial + asymmetric;
        mx = cosPhi * bigR - sinPhi * tangential;
        my = sinPhi * bigR + cosPhi * tangential;
        return true;
    }

    // The mapping with its 2x2 Jacobian by (xs, ys) when asked for.
    bool distort(const Scalar &xs, const Scalar &ys, Scalar &mx, Scalar &my, Mat2 *jacobian = nullptr) const {
        if (!jacobian) return distortBearing(param_, xs, ys, mx, my);
        using Dual = ceres::Jet<Scalar, 2>;
        Dual dmx, dmy;
        if (!distortBearing(param_, Dual(xs, 0), Dual(ys, 1), dmx, dmy)) return false;
        mx = dmx.a;
        my = dmy.a;
        jacobian->row(0) = dmx.v.transpose();
        jacobian->row(1) = dmy.v.transpose();
        return true;
    }

    // The name the unprojection code uses for the same mapping.
    bool distortUnitRay(const Scalar &xs, const Scalar &ys, Scalar &mx, Scalar &my, Mat2 *jacobian) const {
        return distort(xs, ys, mx, my, jacobian);
    }

    // Writes the pixel only on success.
    bool project(const Vec4 &p, Vec2 &pixel) const {
        Vec2 result;
        if (!projectGeneric(param_, Eigen::Matrix<Scalar, 3, 1>(p.template head<3>()), result)) return false;
        pixel = result;
        return p[2] >= Scalar(CAMERA_MIN_DEPTH);
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        Vec2 value;
        if (!projectGeneric(param_, Eigen::Matrix<Scalar, 3, 1>(p.template head<3>()), value)) return false;
        pixel = value;

        using PointDual = ceres::Jet<Scalar, 3>;
        Eigen::Matrix<PointDual, 3, 1> dualPoint;
        for (int i = 0; i < 3; ++i) dualPoint[i] = PointDual(p[i], i);
        Eigen::Matrix<PointDual, 2, 1> byPoint;
        if (!projectGeneric(param_, dualPoint, byPoint)) return false;

        using ParamDual = ceres::Jet<Scalar, N>;
        Eigen::Matrix<ParamDual, N, 1> dualParam;
        for (int i = 0; i < N; ++i) dualParam[i] = ParamDual(param_[i], i);
        Eigen::Matrix<ParamDual, 2, 1> byParam;
        if (!projectGeneric(dualParam, Eigen::Matrix<Scalar, 3, 1>(p.template head<3>()), byParam)) return false;

        d_proj_d_p3d->setZero();
        for (int row = 0; row < 2; ++row) {
            d_proj_d_p3d->row(row).template head<3>() = byPoint[row].v.transpose();
            d_proj_d_param->row(row) = byParam[row].v.transpose();
        }
        return p[2] >= Scalar(CAMERA_MIN_DEPTH);
    }

    // Newton iteration on the bearing, at most 100 steps.
    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Vec2 target = this->normalizedPixel(pixel);
        Vec2 bearing = target;
        // A normalised pixel beyond radius 1 is no bearing at all, and the
        // first step would fail although the pixel may lie well inside the
        // field of view; start there from the bearing at the angle ρ (the
        // exact answer without distortion) instead.
        const Scalar rho = target.norm();
        if (rho > Scalar(1)) bearing = target * (std::sin(std::min(rho, Scalar(M_PI / 2) - Scalar(1e-6))) / rho);
        for (int step = 0; step < 100; ++step) {
            Vec2 distorted;
            Mat2 jacobian;
            if (!distort(bearing[0], bearing[1], distorted[0], distorted[1], &jacobian)) return false;
            if (std::abs(jacobian.determinant()) < Scalar(CAMERA_MIN_DEPTH)) return false;
            const Vec2 residual = target - distorted;
            bearing += jacobian.inverse() * residual;
            if (residual.squaredNorm() <= Scalar(CAMERA_MIN_DEPTH * CAMERA_MIN_DEPTH)) break;
        }
        const Scalar q = bearing.squaredNorm();
        if (q > Scalar(1)) return false;
        ray << bearing[0], bearing[1], std::sqrt(Scalar(1) - q), Scalar(0);
        return true;
    }

    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        this->addIncrement(inc);
    }

private:
    // Pixel of a point; false (nothing written) behind the image plane or
    // outside the distortion's domain.
    template <class T, class P, class R = decltype(std::declval<T>() * std::declval<P>())>
    static bool projectGeneric(const Eigen::Matrix<P, N, 1> &param, const Eigen::Matrix<T, 3, 1> &p,
                               Eigen::Matrix<R, 2, 1> &pixel) {
        using std::sqrt;
        if (p[2] <= T(0)) return false;
        const T n = sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        R mx, my;
        if (!distortBearing(param, T(p[0] / n), T(p[1] / n), mx, my)) return false;
        pixel[0] = param[0] * mx + param[2];
        pixel[1] = param[1] * my + param[3];
        return true;
    }
};

} // namespace calibcore

#endif
