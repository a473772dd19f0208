#ifndef ORVANTA_CALIBCORE_SPLINE_RD_SPLINE_H
#define ORVANTA_CALIBCORE_SPLINE_RD_SPLINE_H

// Uniform B-spline over DIM-vectors: its knots, the knot spacing and start
// time in nanoseconds, and the powers of 1e9 / spacing that turn derivatives
// by the local time into derivatives per second.

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include <array>
#include <cstdint>
#include <deque>

namespace calibcore {

template <int DIM, int ORDER, class Scalar = double>
class RdSpline {
public:
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;
    using Knots = std::deque<VecD, Eigen::aligned_allocator<VecD>>;

    RdSpline() : RdSpline(1000000000, 0) {}
    RdSpline(std::int64_t spacing_ns, std::int64_t start_t_ns) : spacing_ns_(spacing_ns), start_t_ns_(start_t_ns) {
        const Scalar perSecond = Scalar(1e9) / Scalar(spacing_ns_);
        inv_spacing_powers_[0] = Scalar(1);
        for (int k = 1; k < ORDER; ++k) inv_spacing_powers_[k] = inv_spacing_powers_[k - 1] * perSecond;
    }

    void knotsPushBack(const VecD &knot) { knots_.push_back(knot); }

    const Knots &getKnots() const { return knots_; }
    Knots &getKnots() { return knots_; }
    std::int64_t getTimeIntervalNs() const { return spacing_ns_; }
    std::int64_t minTimeNs() const { return start_t_ns_; }
    const std::array<Scalar, ORDER> &invSpacingPowers() const { return inv_spacing_powers_; }

private:
    Knots knots_;
    std::int64_t spacing_ns_;
    std::int64_t start_t_ns_;
    std::array<Scalar, ORDER> inv_spacing_powers_;
};

} // namespace calibcore

#endif
