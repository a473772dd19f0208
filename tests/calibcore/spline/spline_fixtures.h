#ifndef ORVANTA_TESTS_CALIBCORE_SPLINE_SPLINE_FIXTURES_H
#define ORVANTA_TESTS_CALIBCORE_SPLINE_SPLINE_FIXTURES_H

// Small pose splines with reproducible knots for the spline tests, and
// central differences over the knot increments (position added, rotation
// left-multiplied) and over time.

#include "calibcore/spline/se3_spline.h"
#include "util/math/lie.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <random>

namespace spline_fixtures {

using Spline = calibcore::Se3Spline<5, double>;
constexpr std::int64_t SPACING_NS = 10000000;

// Knots on a smooth path with noise, neighbouring rotations well below π.
inline Spline randomSpline(int knots, std::uint32_t seed, std::int64_t start_ns = 0) {
    Spline spline(SPACING_NS, start_ns);
    spline.setKnots(util::SE3d(), knots);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    Eigen::Quaterniond rotation = util::lie::so3Exp(Eigen::Vector3d(0.3, -0.2, 0.5));
    for (int k = 0; k < knots; ++k) {
        const Eigen::Vector3d p(0.1 * k + 0.05 * uniform(rng), 0.3 * std::sin(0.4 * k) + 0.05 * uniform(rng),
                                1 + 0.05 * uniform(rng));
        rotation = util::lie::so3Exp(0.15 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng))) * rotation;
        spline.setKnot(util::SE3d::fromTranslationQuaternion(p, rotation), k);
    }
    return spline;
}

// Applies a knot increment (position 3, rotation 3) to knot k.
inline void incrementKnot(Spline &spline, std::size_t k, const Eigen::Matrix<double, 6, 1> &inc) {
    spline.getPosSpline().getKnots()[k] += inc.head<3>();
    Eigen::Quaterniond &q = spline.getSo3Spline().getKnots()[k];
    q = (util::lie::so3Exp(inc.tail<3>()) * q).normalized();
}

// Numeric derivative (rows of f, 6 columns) of f by the increment of knot k;
// f receives the perturbed spline.
inline Eigen::MatrixXd knotDerivative(const Spline &spline, std::size_t k,
                                      const std::function<Eigen::VectorXd(const Spline &)> &f, double h = 1e-6) {
    Eigen::MatrixXd J;
    for (int c = 0; c < 6; ++c) {
        Eigen::Matrix<double, 6, 1> inc = Eigen::Matrix<double, 6, 1>::Zero();
        inc(c) = h;
        Spline plus = spline, minus = spline;
        incrementKnot(plus, k, inc);
        incrementKnot(minus, k, -inc);
        const Eigen::VectorXd column = (f(plus) - f(minus)) / (2 * h);
        if (J.size() == 0) J.resize(column.size(), 6);
        J.col(c) = column;
    }
    return J;
}

// Left increment of b relative to a: log(b·a⁻¹).
inline Eigen::Vector3d leftDifference(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return util::lie::so3Log(b * a.conjugate());
}

} // namespace spline_fixtures

#endif
