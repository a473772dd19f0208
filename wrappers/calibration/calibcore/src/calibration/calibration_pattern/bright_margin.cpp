/*
 * Checks by sampling that a strip beyond an edge keeps one brightness level; a single sample that
 * deviates or cannot be read fails it.
 */
#include "bright_margin.h"

#include "gray_sampling.h"

#include <cmath>

namespace calibcore {

bool brightBeyondEdge(const cv::Mat &gray, const std::vector<Eigen::Vector2d> &feet, const Eigen::Vector2d &outward,
                      double nearest, double farthest, double bright, double tolerance) {
    constexpr double STEP = 0.5; // px
    if (!(farthest >= nearest) || feet.empty()) return false;
    for (const Eigen::Vector2d &foot : feet) {
        // The small slack keeps rounding from dropping the last sample: 1 to 2 px reads 1, 1.5 and
        // 2.
        for (double out = nearest; out <= farthest + 1e-9; out += STEP) {
            const auto value = bilinear(gray, foot + out * outward);
            if (!value || std::abs(*value - bright) > tolerance) return false;
        }
    }
    return true;
}

} // namespace calibcore
