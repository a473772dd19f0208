#include "calibration/calibration_pattern/blurred_corner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using calibcore::BlurredCorner;

// The blurred wedge by brute force: the Gaussian's weight over a fine grid of
// points, counting those in the wedge (or the one across the tip).
double summedDarkness(const BlurredCorner &corner, const Eigen::Vector2d &p) {
    const double step = 0.02 * corner.sigma;
    const Eigen::Vector2d a = corner.armA, b = corner.armB;
    const double det = a.x() * b.y() - a.y() * b.x();
    double dark = 0.0, total = 0.0;
    for (double x = -6.0 * corner.sigma; x <= 6.0 * corner.sigma; x += step) {
        for (double y = -6.0 * corner.sigma; y <= 6.0 * corner.sigma; y += step) {
            const double weight = std::exp(-0.5 * (x * x + y * y) / (corner.sigma * corner.sigma));
            total += weight;
            // q = s a + t b
            const Eigen::Vector2d q = p + Eigen::Vector2d(x, y) - corner.tip;
            const double s = (q.x() * b.y() - q.y() * b.x()) / det, t = (a.x() * q.y() - a.y() * q.x()) / det;
            if ((s >= 0.0 && t >= 0.0) || (corner.crossing && s <= 0.0 && t <= 0.0)) dark += weight;
        }
    }
    return dark / total;
}

TEST(BlurredCorner, DarknessMatchesTheBlurSummedOverTheWedge) {
    for (const double degrees : {30.0, 90.0, 150.0}) {
        for (const bool crossing : {false, true}) {
            BlurredCorner corner;
            corner.tip = {10.0, 20.0};
            const double angle = degrees * M_PI / 180.0;
            corner.armA = Eigen::Vector2d(std::cos(0.3), std::sin(0.3));
            corner.armB = Eigen::Vector2d(std::cos(0.3 + angle), std::sin(0.3 + angle));
            corner.sigma = 1.2;
            corner.crossing = crossing;
            const Eigen::Vector2d bisector = (corner.armA + corner.armB).normalized();
            const Eigen::Vector2d outsideA = Eigen::Vector2d(corner.armA.y(), -corner.armA.x());
            // The tip, into the wedge, beyond the tip, beside an arm near the
            // tip and beside it far along.
            for (const Eigen::Vector2d &p :
                 std::vector<Eigen::Vector2d>{corner.tip, corner.tip + 1.0 * bisector, corner.tip - 1.5 * bisector,
                                              corner.tip + 2.0 * corner.armA + 0.5 * outsideA,
                                              corner.tip + 20.0 * corner.armA - 0.7 * outsideA}) {
                const double expected = summedDarkness(corner, p);
                EXPECT_NEAR(calibcore::darknessAt(corner, p), expected, 2e-3)
                    << degrees << " degrees, crossing " << crossing << ", at " << p.transpose();
            }
            // At the tip, the wedges' share of the full turn.
            EXPECT_NEAR(calibcore::darknessAt(corner, corner.tip), (crossing ? 2.0 : 1.0) * angle / (2.0 * M_PI), 1e-6)
                << degrees << " degrees, crossing " << crossing;
        }
    }
}

} // namespace
