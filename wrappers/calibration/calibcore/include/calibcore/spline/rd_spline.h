#ifndef ORVANTA_CALIBCORE_SPLINE_RD_SPLINE_H
#define ORVANTA_CALIBCORE_SPLINE_RD_SPLINE_H

// Uniform B-spline of order ORDER over DIM-vectors: its knots, the knot
// spacing and start time in nanoseconds, and the powers of 1e9 / spacing that
// turn derivatives by the local time into derivatives per second. A value
// depends on the ORDER knots of its window; its Jacobian by knot s+k is a
// scalar times the identity.

#include "calibcore/spline/spline_common.h"

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace calibcore {

template <int DIM, int ORDER, class Scalar = double>
class RdSpline : public UniformSplineKnots<Eigen::Matrix<Scalar, DIM, 1>, ORDER, ORDER, Scalar> {
    using Base = UniformSplineKnots<Eigen::Matrix<Scalar, DIM, 1>, ORDER, ORDER, Scalar>;
    using Base::inv_spacing_powers_;
    using Base::knots_;

public:
    static constexpr int N = ORDER;
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using MatN = Eigen::Matrix<Scalar, N, N>;
    using typename Base::Knots;

    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Scalar, N> knot_derivs{};
    };

    static inline const MatN derivative_coeffs_ = uniform_bspline::computeDerivativeCoeffs<N>().template cast<Scalar>();
    static inline const MatN blend_matrix_ = uniform_bspline::computeBlendMatrix<N>().template cast<Scalar>();

    RdSpline() : RdSpline(1000000000, 0) {}
    RdSpline(std::int64_t spacing_ns, std::int64_t start_t_ns) : Base(spacing_ns, start_t_ns) {}

    void knotsPushBack(const VecD &knot) { knots_.push_back(knot); }

    // Value (D = 0), velocity (1) or acceleration (2) per second at time_ns;
    // J, when given, receives the window and the per-knot factors.
    template <int D>
    VecD evaluate(std::int64_t time_ns, JacobianStruct *J = nullptr) const {
        static_assert(D >= 0 && D < N, "derivative order out of range");
        std::int64_t s = 0;
        double u = 0;
        this->window(time_ns, s, u);
        const VecN q = uniform_bspline::timeCoefficients<N, D>(derivative_coeffs_, Scalar(u));
        const VecN c = inv_spacing_powers_[D] * (blend_matrix_ * q);
        VecD result = VecD::Zero();
        for (int k = 0; k < N; ++k) result += c(k) * knots_[std::size_t(s) + k];
        if (J) {
            J->start_idx = std::size_t(s);
            for (int k = 0; k < N; ++k) J->knot_derivs[k] = c(k);
        }
        return result;
    }
};

} // namespace calibcore

#endif
