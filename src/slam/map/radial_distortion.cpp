#include "slam/map/map_camera.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace slam {
namespace {

constexpr int MAX_NEWTON_PASSES = 20;
constexpr double MIN_DERIVATIVE = 1e-6;
constexpr double RESIDUAL_TOLERANCE = 1e-4;

// Length scaled by the larger coordinate first, so that tiny and huge
// points neither underflow nor overflow when squared.
double scaledNorm(const Eigen::Vector2d &v) {
    // std::max would drop a NaN and call the point the origin.
    if (v.hasNaN()) return std::numeric_limits<double>::quiet_NaN();
    const double m = std::max(std::abs(v.x()), std::abs(v.y()));
    if (!(m > 0)) return 0;
    return m * (v / m).norm();
}

} // namespace

bool invertRadialDistortion(const Eigen::Vector2d &distorted, Eigen::Vector2d &undistorted, double k1, double k2) {
    const double rd = scaledNorm(distorted);
    double r = rd;
    bool converged = false;
    for (int pass = 0; pass < MAX_NEWTON_PASSES; ++pass) {
        const double s = r * r;
        const double derivative = 1 + 3 * k1 * s + 5 * k2 * s * s;
        if (std::abs(derivative) < MIN_DERIVATIVE) return false;
        const double residual = r * (1 + k1 * s + k2 * s * s) - rd;
        // The step of the last pass is taken too: it only refines r.
        r -= residual / derivative;
        if (std::abs(residual) < RESIDUAL_TOLERANCE) {
            converged = true;
            break;
        }
    }
    // The origin has no direction; r is 0 there, so it maps onto itself.
    const Eigen::Vector2d direction = rd > 0 ? Eigen::Vector2d(distorted / rd) : distorted;
    undistorted = r * direction;
    return converged;
}

} // namespace slam
