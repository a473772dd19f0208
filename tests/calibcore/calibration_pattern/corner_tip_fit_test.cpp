// A lone acute tip placed on the pixels around it, among the neighbouring
// tags of a rendered grid, when the edges gave its blur short (as a lens that
// bends them does) and when they gave it right.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/calibration_pattern/corner_tip_fit.h"

#include "squeezed_grid.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corner_tip {

using calibtest::SQUEEZED_GRID;
using calibtest::SqueezedGrid;

struct TipCase {
    double degrees; // the acute image angle of every tag
    double blur; // Gaussian sigma, px
    double startBlur; // share of the blur the start gives
    double worst; // px, of any acute tip
    double inward; // px, most the tips may lie inside their tags on average, or beyond them
};

// The grid's gaps are 0.3 of a tag: pixels chosen three of the start's blurs
// from a neighbour when the true blur is a sixth more reach into its blurred
// edge, which pulled 30 degree tips 0.02 px into their tags on average (0.06
// px with the blur started at 0.7 of it).
const TipCase TIP_CASES[] = {
    {30, 1.2, 1.0, 0.035, 0.01},   {30, 1.2, 0.85, 0.03, 0.01}, {30, 1.0, 0.85, 0.03, 0.008},
    {40, 1.2, 0.85, 0.015, 0.005}, {30, 1.2, 0.7, 0.035, 0.01},
};

TEST(CornerTipFit, LoneAcuteTipsLandOnTheirTipsWhenTheStartGivesTheBlurShort) {
    calibcore::CalibrationPattern pattern(SQUEEZED_GRID);
    for (const TipCase &c : TIP_CASES) {
        const SqueezedGrid grid(c.degrees * M_PI / 180.0, false);
        cv::Mat image;
        cv::GaussianBlur(grid.render(calibtest::aprilGridDrawing(4, 4, 0.05, 0.3, false)), image, cv::Size(), c.blur);
        char name[80];
        std::snprintf(name, sizeof(name), "%.0f degrees, blur %.1f px, started at %.2f of it", c.degrees, c.blur,
                      c.startBlur);
        double worst = 0.0, inward = 0.0;
        int acute = 0;
        for (std::size_t id = 0; id < 16; ++id) {
            std::array<Eigen::Vector2d, 4> corners;
            for (std::size_t j = 0; j < 4; ++j) corners[j] = grid.truth(pattern.corners3d[4 * id + j]);
            for (std::size_t k = 0; k < 4; ++k) {
                const Eigen::Vector2d toA = corners[(k + 1) % 4] - corners[k], toB = corners[(k + 3) % 4] - corners[k];
                calibcore::BlurredCorner start;
                start.armA = toA.normalized();
                start.armB = toB.normalized();
                if (start.armA.dot(start.armB) < 0.5) continue; // not acute
                start.tip = corners[k] + Eigen::Vector2d(0.3, -0.2);
                start.sigma = c.startBlur * c.blur;
                // The tag's depth across either edge; the data cells begin two
                // tenths of it in, the neighbours three tenths out.
                const double depthA = std::abs(toB.x() * start.armA.y() - toB.y() * start.armA.x()),
                             depthB = std::abs(toA.x() * start.armB.y() - toA.y() * start.armB.x());
                const calibcore::TipSurroundings around{0.2 * depthA, 0.2 * depthB, 0.3 * depthA,
                                                        0.3 * depthB, 0.2 * depthA, 0.2 * depthB};
                const auto tip = calibcore::fitCornerTip(image, start, around);
                ASSERT_TRUE(tip) << name << ", tag " << id << " corner " << k;
                const Eigen::Vector2d outward = -(start.armA + start.armB).normalized();
                worst = std::max(worst, (*tip - corners[k]).norm());
                inward -= (*tip - corners[k]).dot(outward);
                ++acute;
            }
        }
        ASSERT_GT(acute, 0) << name;
        inward /= acute;
        EXPECT_LT(worst, c.worst) << name;
        EXPECT_LT(std::abs(inward), c.inward) << name;
        std::printf("%s: %d tips, worst error %.3f px, inside their tags by %+.3f px\n", name, acute, worst, inward);
    }
}

} // namespace corner_tip
