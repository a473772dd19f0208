#ifndef ORVANTA_CALIBCORE_SPLINE_SPLINE_COMMON_H
#define ORVANTA_CALIBCORE_SPLINE_SPLINE_COMMON_H

// What the uniform B-splines of any order N share: the constant matrices
// (built from their defining sums when the program starts, never typed in),
// the time coefficients, and the window of N knots a time falls into.

#include "calibcore/calibration/assertion.h"

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iostream>

namespace calibcore {
namespace uniform_bspline {

template <int N>
using MatN = Eigen::Matrix<double, N, N>;
template <int N>
using VecN = Eigen::Matrix<double, N, 1>;

inline double binomialCoefficient(int n, int k) {
    if (k < 0 || k > n) return 0;
    double result = 1;
    for (int i = 1; i <= k; ++i) result = result * double(n - k + i) / double(i);
    return result;
}

inline double integerPower(double base, int exponent) {
    double result = 1; // 0^0 = 1
    for (int i = 0; i < exponent; ++i) result *= base;
    return result;
}

// Row n, column i: the n-th derivative factor of u^i, i!/(i−n)!.
template <int N>
MatN<N> computeDerivativeCoeffs() {
    MatN<N> coeffs = MatN<N>::Zero();
    for (int n = 0; n < N; ++n) {
        for (int i = n; i < N; ++i) {
            double factor = 1;
            for (int k = i - n + 1; k <= i; ++k) factor *= k;
            coeffs(n, i) = factor;
        }
    }
    return coeffs;
}

// Row j: knot s+j of the window; column i: the power u^i.
template <int N>
MatN<N> computeBlendMatrix() {
    MatN<N> m = MatN<N>::Zero();
    double factorial = 1;
    for (int k = 2; k < N; ++k) factorial *= k;
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) {
            double sum = 0;
            for (int k = j; k < N; ++k) {
                const double sign = (k - j) % 2 == 0 ? 1.0 : -1.0;
                sum += sign * binomialCoefficient(N, k - j) * integerPower(double(N - 1 - k), N - 1 - i);
            }
            m(j, i) = binomialCoefficient(N - 1, N - 1 - i) * sum;
        }
    }
    return m / factorial;
}

// Row j holds the sum of rows j .. N−1 of the blend matrix.
template <int N>
MatN<N> computeCumulativeBlendMatrix() {
    const MatN<N> blend = computeBlendMatrix<N>();
    MatN<N> cumulative = MatN<N>::Zero();
    for (int j = 0; j < N; ++j) {
        for (int k = j; k < N; ++k) cumulative.row(j) += blend.row(k);
    }
    return cumulative;
}

// q(j) = 0 for j < D, coeffs(D, j)·u^(j−D) otherwise.
template <int N, int D>
VecN<N> timeCoefficients(const MatN<N> &derivative_coeffs, double u) {
    VecN<N> q = VecN<N>::Zero();
    double power = 1;
    for (int j = D; j < N; ++j) {
        q(j) = derivative_coeffs(D, j) * power;
        power *= u;
    }
    return q;
}

// The window of a time: first knot s and local time u in [0, 1). A time
// before the start or past the last full window is a broken invariant: every
// caller checks its times against the valid range first.
template <int N>
void splineWindow(std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t spacing_ns, std::size_t num_knots,
                  std::int64_t &s, double &u) {
    const std::int64_t st_ns = time_ns - start_t_ns;
    if (!(st_ns >= 0)) {
        std::cerr << "st_ns " << st_ns << " time_ns " << time_ns << " start_t_ns " << start_t_ns << std::endl;
        abortOnAssertion("st_ns >= 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    s = st_ns / spacing_ns;
    u = double(st_ns % spacing_ns) / double(spacing_ns);
    if (!(s >= 0)) {
        std::cerr << "s " << s << std::endl;
        abortOnAssertion("s >= 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    if (!(std::size_t(s + N) <= num_knots)) {
        std::cerr << "s " << s << " N " << N << " knots.size() " << num_knots << std::endl;
        abortOnAssertion("size_t(s + N) <= knots_.size()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
}

// start + (K − (N − 1))·spacing − 1: the last time whose window is complete.
inline std::int64_t splineMaxTimeNs(std::int64_t start_t_ns, std::int64_t spacing_ns, std::size_t num_knots,
                                    int order) {
    return start_t_ns + (std::int64_t(num_knots) - (order - 1)) * spacing_ns - 1;
}

} // namespace uniform_bspline

// The knots, spacing and start time of a uniform spline of order ORDER, the
// first POWERS powers of 1e9 / spacing (derivatives by the local time into
// derivatives per second) and the time accessors every such spline offers.
template <class Knot, int ORDER, int POWERS, class Scalar>
class UniformSplineKnots {
public:
    using Knots = std::deque<Knot, Eigen::aligned_allocator<Knot>>;

    UniformSplineKnots(std::int64_t spacing_ns, std::int64_t start_t_ns)
        : spacing_ns_(spacing_ns), start_t_ns_(start_t_ns) {
        const Scalar perSecond = Scalar(1e9) / Scalar(spacing_ns_);
        inv_spacing_powers_[0] = Scalar(1);
        for (int k = 1; k < POWERS; ++k) inv_spacing_powers_[k] = inv_spacing_powers_[k - 1] * perSecond;
    }

    void setStartTimeNs(std::int64_t start_t_ns) { start_t_ns_ = start_t_ns; }
    const Knots &getKnots() const { return knots_; }
    Knots &getKnots() { return knots_; }
    std::int64_t getTimeIntervalNs() const { return spacing_ns_; }
    std::int64_t minTimeNs() const { return start_t_ns_; }
    std::int64_t maxTimeNs() const {
        return uniform_bspline::splineMaxTimeNs(start_t_ns_, spacing_ns_, knots_.size(), ORDER);
    }
    const std::array<Scalar, POWERS> &invSpacingPowers() const { return inv_spacing_powers_; }

protected:
    // The window of ORDER knots time_ns falls into: first knot s, local time u.
    void window(std::int64_t time_ns, std::int64_t &s, double &u) const {
        uniform_bspline::splineWindow<ORDER>(time_ns, start_t_ns_, spacing_ns_, knots_.size(), s, u);
    }

    Knots knots_;
    std::int64_t spacing_ns_;
    std::int64_t start_t_ns_;
    std::array<Scalar, POWERS> inv_spacing_powers_;
};

} // namespace calibcore

#endif
