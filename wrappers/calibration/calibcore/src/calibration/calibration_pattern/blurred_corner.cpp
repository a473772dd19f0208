#include "blurred_corner.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace calibcore {
namespace {

constexpr int NODES = 20;

// Gauss-Legendre nodes and weights on [-1, 1].
struct Quadrature {
    std::array<double, NODES> nodes{}, weights{};

    Quadrature() {
        for (int i = 0; i < NODES; ++i) {
            double x = std::cos(M_PI * (i + 0.75) / (NODES + 0.5)), derivative = 1.0;
            for (int step = 0; step < 100; ++step) {
                double p0 = 1.0, p1 = x;
                for (int n = 2; n <= NODES; ++n) {
                    const double p2 = ((2.0 * n - 1.0) * x * p1 - (n - 1.0) * p0) / n;
                    p0 = p1;
                    p1 = p2;
                }
                derivative = NODES * (x * p1 - p0) / (x * x - 1.0);
                const double dx = p1 / derivative;
                x -= dx;
                if (std::abs(dx) < 1e-15) break;
            }
            nodes[std::size_t(i)] = x;
            weights[std::size_t(i)] = 2.0 / ((1.0 - x * x) * derivative * derivative);
        }
    }
};

const Quadrature &quadrature() {
    static const Quadrature rule;
    return rule;
}

// P(X <= h, Y <= k) for standard normals of correlation rho: Plackett's
// integral over the correlation from 0 to rho, whose integrand is smooth
// while |rho| stays well below 1 (here the cosine of a corner's angle).
double bivariateNormalCdf(double h, double k, double rho) {
    const Quadrature &rule = quadrature();
    double sum = 0.0;
    for (int i = 0; i < NODES; ++i) {
        const double r = 0.5 * rho * (rule.nodes[std::size_t(i)] + 1.0), q = 1.0 - r * r;
        sum += rule.weights[std::size_t(i)] * std::exp(-(h * h - 2.0 * r * h * k + k * k) / (2.0 * q)) / std::sqrt(q);
    }
    return normalCdf(h) * normalCdf(k) + 0.5 * rho * sum / (2.0 * M_PI);
}

// Probability that p + sigma Z (Z standard normal in 2D) lies in the wedge
// tip + s armA + t armB, s, t >= 0: the two normals of Z along the arms'
// inward normals are correlated by the normals' cosine.
double wedgeShare(const Eigen::Vector2d &tip, const Eigen::Vector2d &armA, const Eigen::Vector2d &armB, double sigma,
                  const Eigen::Vector2d &p) {
    Eigen::Vector2d normalA(-armA.y(), armA.x()), normalB(-armB.y(), armB.x());
    if (normalA.dot(armB) < 0.0) normalA = -normalA;
    if (normalB.dot(armA) < 0.0) normalB = -normalB;
    // Arms within 8 degrees of each other or of a straight line: no corner
    // the refinement can place.
    const double rho = std::clamp(normalA.dot(normalB), -0.99, 0.99);
    return bivariateNormalCdf(normalA.dot(p - tip) / sigma, normalB.dot(p - tip) / sigma, rho);
}

} // namespace

double normalCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

double darknessAt(const BlurredCorner &corner, const Eigen::Vector2d &p) {
    const double sigma = std::max(corner.sigma, 1e-3);
    double dark = wedgeShare(corner.tip, corner.armA, corner.armB, sigma, p);
    if (corner.crossing) dark += wedgeShare(corner.tip, -corner.armA, -corner.armB, sigma, p);
    return std::clamp(dark, 0.0, 1.0);
}

} // namespace calibcore
