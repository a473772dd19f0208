/*
 * Evaluates a rotation spline at a time in nanoseconds, its body angular velocity and, on request,
 * the Jacobians of both by the knots. A query gets its first knot s and local time u from the base
 * class, which throws if the window is incomplete, turns u into cumulative weights c and walks the
 * N−1 rotation steps between neighbouring knots. The knots are filled through getKnots() and must
 * be unit quaternions, because the code inverts them by conjugation.
 */
#ifndef ORVANTA_CALIBCORE_SPLINE_SO3_SPLINE_H
#define ORVANTA_CALIBCORE_SPLINE_SO3_SPLINE_H

// Cumulative uniform B-spline of order ORDER on SO(3): R(t) = knot(s) ·
// Π_i Exp(c_i(u)·log(knot(s+i−1)⁻¹·knot(s+i))). Knot increments are left
// increments, knot ← Exp(e)·knot; every Jacobian here is by them.

#include "calibcore/spline/so3_jacobians.h"
#include "calibcore/spline/spline_common.h"
#include "util/math/lie.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdDeque>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace calibcore {

template <int ORDER, class Scalar = double>
class So3Spline : public UniformSplineKnots<Eigen::Quaternion<Scalar>, ORDER, ORDER - 1, Scalar> {
    using Base = UniformSplineKnots<Eigen::Quaternion<Scalar>, ORDER, ORDER - 1, Scalar>;
    using Base::inv_spacing_powers_;
    using Base::knots_;

public:
    static constexpr int N = ORDER;
    using SO3 = Eigen::Quaternion<Scalar>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using MatN = Eigen::Matrix<Scalar, N, N>;
    using typename Base::Knots;

    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat3, N> knot_derivs;
    };

    static inline const MatN derivative_coeffs_ = uniform_bspline::computeDerivativeCoeffs<N>().template cast<Scalar>();
    // Row 0 gives weight one at any u, so knot(s) enters whole and the loops start at 1. For N = 4
    // and u = 0 the weights are 1, 5/6, 1/6, 0.
    static inline const MatN cumulative_blend_matrix_ =
        uniform_bspline::computeCumulativeBlendMatrix<N>().template cast<Scalar>();

    So3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns) : Base(spacing_ns, start_t_ns) {}

    // Rotation at time_ns; J receives the derivatives of a left increment of
    // the result by left increments of the window's knots.
    SO3 evaluate(std::int64_t time_ns, JacobianStruct *J = nullptr) const {
        std::int64_t s = 0;
        double u = 0;
        this->window(time_ns, s, u);
        const VecN c = cumulative_blend_matrix_ * uniform_bspline::timeCoefficients<N, 0>(derivative_coeffs_, u);
        const std::size_t s0 = std::size_t(s);

        SO3 R = knots_[s0];
        Mat3 H = Mat3::Identity();
        for (int i = 1; i < N; ++i) {
            const SO3 &previous = knots_[s0 + i - 1];
            const Vec3 delta = util::lie::so3Log(previous.conjugate() * knots_[s0 + i]);
            const Vec3 k_i = c(i) * delta;
            if (J) {
                J->knot_derivs[i - 1] = H;
                // Derivative of the partial product by a left increment of knot i: into the frame
                // of knot i−1, through log, scaling and exp, then out by R. It needs R from before
                // step i, so it precedes the update of R.
                H = c(i) * R.toRotationMatrix() * leftJacobianSO3(k_i) * leftJacobianInvSO3(delta) *
                    previous.toRotationMatrix().transpose();
                // Knot i−1 gets the same term negated. The blocks thus telescope to the identity:
                // turning the window's knots together turns the result alike.
                J->knot_derivs[i - 1] -= H;
            }
            R = R * util::lie::so3Exp(k_i);
        }
        if (J) {
            J->knot_derivs[N - 1] = H;
            J->start_idx = s0;
        }
        return R;
    }

    // Angular velocity in the body frame (rad/s).
    Vec3 velocityBody(std::int64_t time_ns) const {
        std::int64_t s = 0;
        double u = 0;
        this->window(time_ns, s, u);
        const VecN c = cumulative_blend_matrix_ * uniform_bspline::timeCoefficients<N, 0>(derivative_coeffs_, u);
        // Per second: the factor is 1e9 / spacing_ns, 100 for knots 10 ms apart. The table holds
        // ORDER − 1 powers, so ORDER must be at least 3 here.
        const VecN dc = inv_spacing_powers_[1] *
                        (cumulative_blend_matrix_ * uniform_bspline::timeCoefficients<N, 1>(derivative_coeffs_, u));
        const std::size_t s0 = std::size_t(s);
        Vec3 w = Vec3::Zero();
        for (int i = 1; i < N; ++i) {
            const Vec3 delta = util::lie::so3Log(knots_[s0 + i - 1].conjugate() * knots_[s0 + i]);
            // Turns the velocity gathered so far into the frame after step i, then adds that
            // step's own rate along delta.
            w = util::lie::so3Exp(-c(i) * delta) * w + dc(i) * delta;
        }
        return w;
    }

    // The same with its Jacobian by left knot increments.
    Vec3 velocityBody(std::int64_t time_ns, JacobianStruct *J) const {
        if (!J) return velocityBody(time_ns);
        std::int64_t s = 0;
        double u = 0;
        this->window(time_ns, s, u);
        const VecN c = cumulative_blend_matrix_ * uniform_bspline::timeCoefficients<N, 0>(derivative_coeffs_, u);
        const VecN dc = inv_spacing_powers_[1] *
                        (cumulative_blend_matrix_ * uniform_bspline::timeCoefficients<N, 1>(derivative_coeffs_, u));
        const std::size_t s0 = std::size_t(s);

        // Index i = 1 .. N−1; entry 0 unused.
        std::array<Vec3, N> delta;
        std::array<Mat3, N> M, Jr, P, A;
        Mat3 product = Mat3::Identity();
        // Runs backwards so that P[i] is A[N−1]···A[i+1], which carries a velocity after step i to
        // the end of the window.
        for (int i = N - 1; i >= 1; --i) {
            delta[i] = util::lie::so3Log(knots_[s0 + i - 1].conjugate() * knots_[s0 + i]);
            M[i] = rightJacobianInvSO3(delta[i]) * knots_[s0 + i].toRotationMatrix().transpose();
            Jr[i] = rightJacobianSO3(-c(i) * delta[i]);
            P[i] = product;
            A[i] = util::lie::so3Exp(-c(i) * delta[i]).toRotationMatrix();
            product = product * A[i];
        }

        J->start_idx = s0;
        for (int k = 0; k < N; ++k) J->knot_derivs[k].setZero();
        Vec3 w = dc(1) * delta[1];
        Mat3 G = dc(1) * P[1] * M[1];
        J->knot_derivs[0] -= G;
        J->knot_derivs[1] += G;
        for (int i = 2; i < N; ++i) {
            // M[i] turns a knot increment into a change of delta[i], and P[i − 1] already contains
            // A[i]. The hat term needs w from before step i, so G is computed before w is updated.
            G = (c(i) * P[i - 1] * util::lie::hat(w) * Jr[i] + dc(i) * P[i]) * M[i];
            w = A[i] * w + dc(i) * delta[i];
            J->knot_derivs[i - 1] -= G;
            J->knot_derivs[i] += G;
        }
        return w;
    }
};

} // namespace calibcore

#endif
