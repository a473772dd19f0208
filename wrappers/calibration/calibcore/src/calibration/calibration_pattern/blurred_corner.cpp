#include "blurred_corner.h"

#include <algorithm>
#include <cmath>

namespace calibcore {
namespace {

double upperTail(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

// Probability that p + sigma Z (Z standard normal in 2D) lies in the wedge
// tip + s armA + t armB, s, t >= 0. With X, Y independent standard normals
// along the inward normal of arm A and across it, the wedge is X >= -dA and
// c X + s Y >= -dB: one integral over X of a normal tail in Y.
double wedgeShare(const Eigen::Vector2d &tip, const Eigen::Vector2d &armA, const Eigen::Vector2d &armB, double sigma,
                  const Eigen::Vector2d &p) {
    Eigen::Vector2d normalA(-armA.y(), armA.x()), normalB(-armB.y(), armB.x());
    if (normalA.dot(armB) < 0.0) normalA = -normalA;
    if (normalB.dot(armA) < 0.0) normalB = -normalB;
    const double dA = normalA.dot(p - tip) / sigma, dB = normalB.dot(p - tip) / sigma;
    const double c = normalA.dot(normalB), s = std::sqrt(std::max(1.0 - c * c, 1e-12));
    // Beyond 6 standard deviations the normal's density is below 1e-8.
    const double from = std::max(-dA, -6.0), to = 6.0;
    if (from >= to) return 0.0;
    // Simpson's rule; the tail in Y changes over about s / |c|, the tangent
    // of the corner's angle (0.58 at 30 degrees): several steps of 0.1.
    const int steps = 2 * std::max(2, int(std::ceil((to - from) / 0.1)));
    const double h = (to - from) / steps;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i) {
        const double x = from + i * h;
        const double value = std::exp(-0.5 * x * x) * upperTail((-dB - c * x) / s);
        sum += (i == 0 || i == steps ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0)) * value;
    }
    return sum * h / 3.0 / std::sqrt(2.0 * M_PI);
}

} // namespace

double darknessAt(const BlurredCorner &corner, const Eigen::Vector2d &p) {
    const double sigma = std::max(corner.sigma, 1e-3);
    double dark = wedgeShare(corner.tip, corner.armA, corner.armB, sigma, p);
    if (corner.crossing) dark += wedgeShare(corner.tip, -corner.armA, -corner.armB, sigma, p);
    return std::min(dark, 1.0);
}

} // namespace calibcore
