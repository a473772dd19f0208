#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/calibration_pattern/tag_corner_detector.h"

#include "target_rendering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using calibcore::CalibrationPattern;
using calibcore::DetectedCorners;

struct View {
    const char *name;
    double tiltX, tiltY, roll;
};

const View VIEWS[] = {{"frontal", 0, 0, 0}, {"oblique", 0.5, -0.35, 0.2}, {"upside-down", -0.3, 0.2, 3.0}};

// Every corner the target reports lies within the tolerance of the true image
// of the 3D corner of its id; returns how many there were.
std::size_t checkAgainstTruth(CalibrationPattern &pattern, const calibtest::TargetDrawing &drawing,
                              const Eigen::Vector2d &centre, double distance, const View &view, double tolerance) {
    const cv::Size size(640, 480);
    const Eigen::Matrix3d H = calibtest::viewHomography(500, size, centre, distance, view.tiltX, view.tiltY, view.roll);
    const cv::Mat image = calibtest::render(drawing, H, size);
    DetectedCorners accepted, rejected;
    pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
    double worst = 0.0;
    for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
        const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(accepted.corner_ids[i])]);
        worst = std::max(worst, (accepted.corners[i] - truth).norm());
    }
    EXPECT_LT(worst, tolerance) << view.name;
    std::printf("%s: %zu corners, worst error %.3f px\n", view.name, accepted.corner_ids.size(), worst);
    return accepted.corner_ids.size();
}

TEST(RenderedTargets, AprilGridCornersLandOnTheirGridPositions) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    const auto drawing = calibtest::aprilGridDrawing(6, 6, 0.05, 0.3);
    // Without the crossing squares of a printed grid the refinement works on
    // a tag's outer corner, a single dark corner rather than a crossing, and
    // is pulled towards the inside of the tag: 0.04 px on these right-angled
    // frontal corners, about 0.3 px on oblique ones, however finely the image
    // is rendered. With the squares the tag library merges each tag with the
    // squares its corners touch and loses about half of the tags on oblique
    // views, so the library is run on the grid without them.
    EXPECT_EQ(checkAgainstTruth(pattern, drawing, {0.1875, 0.1875}, 0.65, VIEWS[0], 0.1), 144u);
    for (const View &view : {VIEWS[1], VIEWS[2]}) {
        EXPECT_GE(checkAgainstTruth(pattern, drawing, {0.1875, 0.1875}, 0.65, view, 0.35), 140u) << view.name;
    }
}

struct RefinementCase {
    const char *name;
    bool crossingSquares;
    View view;
    double worst; // px
    double lowestPull, highestPull; // mean error away from the tag centre, px
};

// The refinement alone, from the true corners moved by up to a pixel as the
// tag library leaves them. On a printed grid every tag corner is a crossing
// and is found without bias; a lone tag corner is pulled into its tag, which
// shrinks every tag and with it the focal length a calibration finds.
TEST(RenderedTargets, TagCornerRefinementIsUnbiasedOnPrintedGridCrossings) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    const cv::Size size(640, 480);
    const RefinementCase cases[] = {
        // Every corner of this view lies at the same sub-pixel phase, so all
        // share one error: the locking of the refinement to the pixel grid.
        {"printed, frontal", true, VIEWS[0], 0.15, 0.1, 0.2},
        {"printed, oblique", true, VIEWS[1], 0.15, -0.02, 0.02},
        {"printed, upside-down", true, VIEWS[2], 0.15, -0.02, 0.02},
        {"lone corners, oblique", false, VIEWS[1], 0.35, -0.25, -0.1},
        {"lone corners, upside-down", false, VIEWS[2], 0.35, -0.25, -0.1},
    };
    const Eigen::Vector2f starts[4] = {{0.6f, -0.4f}, {-0.5f, -0.5f}, {0.4f, 0.7f}, {-0.7f, 0.3f}};
    for (const RefinementCase &c : cases) {
        const Eigen::Matrix3d H =
            calibtest::viewHomography(500, size, {0.1875, 0.1875}, 0.65, c.view.tiltX, c.view.tiltY, c.view.roll);
        const cv::Mat image =
            calibtest::render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, c.crossingSquares), H, size);
        std::vector<calibcore::TagDetection> tags(36);
        for (int id = 0; id < 36; ++id) {
            tags[std::size_t(id)].id = id;
            for (int j = 0; j < 4; ++j) {
                const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(4 * id + j)]);
                tags[std::size_t(id)].corners[std::size_t(j)] = truth.cast<float>() + starts[j];
            }
            for (int j = 0; j < 4; ++j) {
                tags[std::size_t(id)].perimeter += (tags[std::size_t(id)].corners[std::size_t((j + 1) % 4)] -
                                                    tags[std::size_t(id)].corners[std::size_t(j)])
                                                       .norm();
            }
        }
        DetectedCorners accepted, rejected;
        calibcore::TagCornerDetector::create(36)->cornersFromTags(image, tags, accepted, rejected);
        ASSERT_EQ(accepted.corner_ids.size(), 144u) << c.name;
        double worst = 0.0, pull = 0.0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const int id = accepted.corner_ids[i];
            const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(id)]);
            Eigen::Vector2d centre = Eigen::Vector2d::Zero();
            for (int j = 0; j < 4; ++j)
                centre += calibtest::project(H, pattern.corners3d[std::size_t(id / 4 * 4 + j)]) / 4;
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
            pull += (accepted.corners[i] - truth).dot((truth - centre).normalized()) / 144.0;
        }
        EXPECT_LT(worst, c.worst) << c.name;
        EXPECT_GT(pull, c.lowestPull) << c.name;
        EXPECT_LT(pull, c.highestPull) << c.name;
        std::printf("%s: worst error %.3f px, mean error away from the tag centre %+.3f px\n", c.name, worst, pull);
    }
}

TEST(RenderedTargets, CheckerboardCornersLandOnTheirBoardPositions) {
    CalibrationPattern pattern(R"({"type": "checkerboard", "targetCols": 8, "targetRows": 5,
        "rowSpacingMeters": 0.04, "colSpacingMeters": 0.04})");
    const auto drawing = calibtest::checkerboardDrawing(8, 5, 0.04);
    // OpenCV numbers the corners along rows running right and columns
    // running down the image, so the board is seen from -z. 8 + 5 is odd: a
    // half turn would swap the colours, so corner 0 is the one whose outer
    // square is black in every view, upside-down included.
    for (View view : VIEWS) {
        view.tiltX += M_PI;
        EXPECT_EQ(checkAgainstTruth(pattern, drawing, {0.14, 0.08}, 0.6, view, 0.1), 40u) << view.name;
    }
}

TEST(RenderedTargets, CircleGridCentresLandOnTheirGridPositions) {
    CalibrationPattern pattern(R"({"type": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.04})");
    const auto drawing = calibtest::discsDrawing(pattern.corners3d, 0.01);
    for (const View &view : {VIEWS[0], View{"tilted", 0.2, -0.15, 0.1}}) {
        EXPECT_EQ(checkAgainstTruth(pattern, drawing, {0.1, 0.07}, 0.5, view, 0.1), 44u) << view.name;
    }
}

} // namespace
