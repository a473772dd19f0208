// Corners of strongly foreshortened tags: rhombi whose corners have known
// image angles, sharp and blurred, through a pinhole and a fisheye lens.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/calibration_pattern/tag_corner_detector.h"

#include "squeezed_grid.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>

namespace foreshortened {

using calibtest::SQUEEZED_GRID;
using calibtest::SqueezedGrid;

struct ForeshortenedCase {
    double degrees; // the acute image angle of every tag (before the fisheye lens)
    double blur; // Gaussian sigma, px
    bool fisheye;
    bool printed; // with the black squares at the gap crossings, across the tips
    std::size_t leastCorners; // of 64
    double worst; // px, of any corner
    double outward; // px, most the acute corners may lie beyond their tips on average, or short of them
};

// Two edge lines meeting at an acute angle put their crossing far off for a
// small error in either: a line 0.04 px off moves a 30 degree tip 0.14 px
// along its bisector, and a line bent by the fisheye, 0.26 px. The tips are
// placed on the pixels around them instead. The blur here is applied on the
// pixel grid, which at 0.6 px is far from a Gaussian near a thin tip (the
// centre pixel keeps two thirds): a Gaussian model fitted there put 30
// degree tips 0.1 px off along their bisectors, by where the tip fell
// between pixel columns. Through the fisheye the tags are smaller and bent,
// and corners of 30 degrees scatter more; at 30 degrees and a blur of 1 px
// or more the blur reaches across the whole black border of a lone tip, and
// only the pixels beyond its edges, out to the neighbouring tags, hold it
// within a fifth of a pixel on a pinhole and about half a pixel through the
// fisheye. The fisheye's bent edges give a blur a seventh under the true
// one; pixels chosen with it took in the neighbouring tags' blurred edges
// and pulled lone 30 degree tips 0.07 px into their tags at a blur of 1.2 px
// (the worst 0.19 px off). Those pixels are there at the grid's outline too, where the
// margin is as bright as the gaps (a small fisheye tag's tip there kept too
// few to be placed and stayed at its edge lines' crossing, half a pixel
// off), and inside a sharp tip out to three blurs short of the cells, far
// along its bisector (keeping them only as far in from either edge left too
// few to hold a 30 degree tip at a blur of 1 px within 0.06 px). On a printed grid the crossing square across each tip is
// mixed in as well; at a blur of 1.2 px the edge lines of a tag at the grid's
// outline cross more than a pixel from its tip, which the tip fit must still
// be allowed to reach. The flat tips (150 degrees at 30) slide along their
// edges once the blur spans the border: the cells behind it brighten the
// edges' profiles near the tip, and a model of the corner alone leaves them
// up to half a pixel off at a blur of 1.2 px; the tag's whole face, drawn with
// its code, holds them within a tenth.
const ForeshortenedCase FORESHORTENED_CASES[] = {
    {30, 0.0, false, false, 64, 0.08, 0.05}, {30, 0.6, false, false, 64, 0.06, 0.03},
    {35, 1.0, false, false, 64, 0.1, 0.05},  {30, 1.2, false, false, 64, 0.1, 0.05},
    {35, 1.2, false, false, 64, 0.08, 0.05}, {30, 1.0, true, false, 64, 0.085, 0.05},
    {45, 0.0, false, false, 64, 0.07, 0.05}, {45, 0.6, false, false, 64, 0.05, 0.05},
    {45, 1.2, false, false, 64, 0.05, 0.05}, {60, 0.0, false, false, 64, 0.04, 0.02},
    {60, 0.6, false, false, 64, 0.04, 0.02}, {60, 1.2, false, false, 64, 0.04, 0.02},
    {30, 0.0, true, false, 64, 0.1, 0.05},   {30, 0.6, true, false, 64, 0.09, 0.03},
    {40, 1.0, true, false, 64, 0.08, 0.05},  {45, 0.0, true, false, 64, 0.07, 0.05},
    {45, 0.6, true, false, 64, 0.07, 0.05},  {45, 1.2, true, false, 64, 0.1, 0.05},
    {60, 0.0, true, false, 64, 0.05, 0.02},  {60, 0.6, true, false, 64, 0.05, 0.02},
    {60, 1.2, true, false, 64, 0.05, 0.02},  {45, 0.0, false, true, 64, 0.03, 0.02},
    {45, 0.6, false, true, 64, 0.03, 0.02},  {45, 1.2, false, true, 64, 0.05, 0.02},
    {30, 0.0, false, true, 64, 0.05, 0.02},  {30, 0.6, false, true, 64, 0.1, 0.05},
    {35, 1.0, false, true, 64, 0.06, 0.05},  {30, 1.2, false, true, 64, 0.08, 0.05},
    {35, 1.2, false, true, 64, 0.08, 0.05},  {30, 0.6, true, true, 64, 0.1, 0.05},
    {30, 1.2, true, true, 60, 0.13, 0.05},   {60, 1.2, true, true, 64, 0.05, 0.02},
    {30, 1.0, false, false, 64, 0.06, 0.05}, {30, 1.0, false, true, 64, 0.08, 0.05},
    {30, 1.0, true, true, 64, 0.1, 0.05},    {40, 1.2, true, false, 64, 0.1, 0.05},
    {30, 1.2, true, false, 63, 0.13, 0.03},
};

// Refined from the true corners moved by up to 0.7 px, as the tag library
// leaves them.
TEST(ForeshortenedTags, CornersLandOnTheirTipsAtEveryAngleAndBlur) {
    calibcore::CalibrationPattern pattern(SQUEEZED_GRID);
    const Eigen::Vector2f starts[4] = {{0.6f, -0.4f}, {-0.5f, -0.5f}, {0.4f, 0.7f}, {-0.7f, 0.3f}};
    // Rendering is the slow part: each view once.
    std::map<std::tuple<double, bool, bool>, cv::Mat> sharp;
    for (const ForeshortenedCase &c : FORESHORTENED_CASES) {
        const SqueezedGrid grid(c.degrees * M_PI / 180.0, c.fisheye);
        cv::Mat &view = sharp[{c.degrees, c.fisheye, c.printed}];
        if (view.empty()) view = grid.render(calibtest::aprilGridDrawing(4, 4, 0.05, 0.3, c.printed));
        cv::Mat image = view.clone();
        if (c.blur > 0.0) cv::GaussianBlur(view, image, cv::Size(), c.blur);
        std::vector<calibcore::TagDetection> tags(16);
        for (int id = 0; id < 16; ++id) {
            calibcore::TagDetection &tag = tags[std::size_t(id)];
            tag.id = id;
            for (int j = 0; j < 4; ++j)
                tag.corners[std::size_t(j)] =
                    grid.truth(pattern.corners3d[std::size_t(4 * id + j)]).cast<float>() + starts[j];
            for (int j = 0; j < 4; ++j)
                tag.perimeter += (tag.corners[std::size_t((j + 1) % 4)] - tag.corners[std::size_t(j)]).norm();
        }
        calibcore::DetectedCorners accepted, rejected;
        calibcore::TagCornerDetector::create(16, {4, 4, 0.3})->cornersFromTags(image, tags, accepted, rejected);
        char name[80];
        std::snprintf(name, sizeof(name), "%s%s, %.0f degrees, blur %.1f px", c.fisheye ? "fisheye" : "pinhole",
                      c.printed ? ", printed" : "", c.degrees, c.blur);
        EXPECT_GE(accepted.corner_ids.size(), c.leastCorners) << name;
        double worst = 0.0, outward = 0.0;
        int acute = 0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const int id = accepted.corner_ids[i];
            const Eigen::Vector2d truth = grid.truth(pattern.corners3d[std::size_t(id)]);
            Eigen::Vector2d centre = Eigen::Vector2d::Zero();
            for (int j = 0; j < 4; ++j) centre += grid.truth(pattern.corners3d[std::size_t(id / 4 * 4 + j)]) / 4.0;
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
            // The acute corners lie on the tag's long diagonal, along the image's y.
            if (std::abs((truth - centre).normalized().y()) > 0.9) {
                outward += (accepted.corners[i] - truth).dot((truth - centre).normalized());
                ++acute;
            }
        }
        if (acute > 0) outward /= acute;
        EXPECT_LT(worst, c.worst) << name;
        EXPECT_LT(std::abs(outward), c.outward) << name;
        std::printf("%s: %zu corners, worst error %.3f px, acute ones beyond their tips by %+.3f px\n", name,
                    accepted.corner_ids.size(), worst, outward);
    }
}

} // namespace foreshortened
