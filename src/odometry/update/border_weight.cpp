#include "odometry/update/border_weight.h"

#include <algorithm>

namespace odometry {

double borderWeight(const Eigen::Vector2d &pixel, int width, int height, double margin) {
    if (!(margin > 0)) return 1.0;
    const double distance = std::min({pixel.x(), pixel.y(), double(width) - pixel.x(), double(height) - pixel.y()});
    // Negated so that a NaN pixel weighs nothing.
    if (!(distance > 0)) return 0.0;
    if (distance >= margin) return 1.0;
    const double t = distance / margin;
    return t * t * (3.0 - 2.0 * t);
}

} // namespace odometry
