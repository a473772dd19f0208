#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/calibration_pattern/apriltag_library.h"
#include "calibration/calibration_pattern/tag_corner_detector.h"

#include "target_rendering.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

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

struct AprilGridCase {
    const char *name;
    bool crossingSquares; // as printed: a black square at every crossing of the gaps
    int view; // into VIEWS
    double blurSigma; // px, 0 = sharp
    double distance = 0.65; // m: tags of about 38 px; 1.0 m: about 25 px
};

const AprilGridCase APRIL_GRID_CASES[] = {
    {"lone corners, frontal", false, 0, 0.0},
    {"lone corners, oblique", false, 1, 0.0},
    {"lone corners, upside-down, blurred", false, 2, 1.2},
    {"lone corners, oblique, blurred", false, 1, 1.2},
    {"printed, frontal", true, 0, 0.0},
    {"printed, oblique", true, 1, 0.0},
    {"printed, upside-down", true, 2, 0.0},
    {"printed, frontal, blurred", true, 0, 1.2},
    {"printed, oblique, blurred", true, 1, 1.2},
    {"printed, upside-down, blurred", true, 2, 1.2},
    {"printed, far", true, 0, 0.0, 1.0},
    {"printed, far, oblique", true, 1, 0.0, 1.0},
    {"printed, far, upside-down, blurred", true, 2, 0.8, 1.0},
};

const cv::Size GRID_IMAGE(640, 480);

Eigen::Matrix3d gridView(const AprilGridCase &c) {
    const View &view = VIEWS[c.view];
    return calibtest::viewHomography(500, GRID_IMAGE, {0.1875, 0.1875}, c.distance, view.tiltX, view.tiltY, view.roll);
}

// Rendering is the slow part of these tests: each sharp view is rendered once.
cv::Mat renderAprilGrid(const AprilGridCase &c) {
    static std::map<std::tuple<bool, int, double>, cv::Mat> sharp;
    cv::Mat &image = sharp[{c.crossingSquares, c.view, c.distance}];
    if (image.empty())
        image =
            calibtest::render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, c.crossingSquares), gridView(c), GRID_IMAGE);
    cv::Mat result = image.clone();
    if (c.blurSigma > 0.0) cv::GaussianBlur(image, result, cv::Size(), c.blurSigma);
    return result;
}

// The whole detector: every tag found, with or without the squares that a
// printed grid has at its crossings, and every corner where the grid puts it.
TEST(RenderedTargets, AprilGridCornersLandOnTheirGridPositions) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    for (const AprilGridCase &c : APRIL_GRID_CASES) {
        const Eigen::Matrix3d H = gridView(c);
        DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(renderAprilGrid(c)), accepted, rejected, 0, 0);
        EXPECT_EQ(accepted.corner_ids.size(), 144u) << c.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(accepted.corner_ids[i])]);
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
        }
        EXPECT_LT(worst, 0.1) << c.name;
        std::printf("%s: %zu corners, worst error %.3f px\n", c.name, accepted.corner_ids.size(), worst);
    }
}

// Tags of about 10 px, too small for the outline search on the shrunk image:
// the detector searches such an image again at full size rather than give
// nothing.
TEST(RenderedTargets, AprilGridWithTagsTooSmallForTheShrunkSearchIsFoundAtFullSize) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    for (bool printed : {false, true}) {
        const AprilGridCase c{"far", printed, 0, 0.0, 2.5};
        const cv::Mat image = renderAprilGrid(c);
        auto shrunk = calibcore::AprilTagLibrary::create(2, 2.0f);
        ASSERT_LT(shrunk->detect(image).size(), 4u) << "the view must defeat the shrunk search";
        const Eigen::Matrix3d H = gridView(c);
        DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        EXPECT_GE(accepted.corner_ids.size(), 64u) << (printed ? "printed" : "plain");
        double worst = 0.0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(accepted.corner_ids[i])]);
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
        }
        EXPECT_LT(worst, 0.1) << (printed ? "printed" : "plain");
        std::printf("%s, far: %zu corners, worst error %.3f px\n", printed ? "printed" : "plain",
                    accepted.corner_ids.size(), worst);
    }
}

// Tags the library misses are looked for where the tags around them put
// them, and taken only when they show the code of their place: another tag,
// or a blank, in the place of tag 14 gives no corner of tag 14, while the
// rest of the grid (of which the library finds a single tag in this view)
// is found around it.
TEST(RenderedTargets, AprilGridPlaceWithAWrongTagGivesNoCorners) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    const AprilGridCase &view = APRIL_GRID_CASES[8]; // printed, oblique, blurred
    const Eigen::Matrix3d H = gridView(view), inverse = H.inverse();
    // Only the pixels around tag 14 are rendered again.
    std::vector<cv::Point2f> tagCorners;
    for (std::size_t j = 0; j < 4; ++j) {
        const Eigen::Vector2d corner = calibtest::project(H, pattern.corners3d[4 * 14 + j]);
        tagCorners.emplace_back(float(corner.x()), float(corner.y()));
    }
    const cv::Rect around = cv::boundingRect(tagCorners) + cv::Size(6, 6) - cv::Point(3, 3);
    const std::uint64_t allLight = (std::uint64_t(1) << 36) - 1;
    const std::uint64_t tag100 = calibcore::sharedTag36h11Layout(2).codes[100];
    struct Case {
        const char *name;
        std::uint64_t code;
    };
    for (const Case &c : {Case{"tag 100", tag100}, Case{"blank, dark", 0}, Case{"blank, light", allLight}}) {
        cv::Mat image = renderAprilGrid(APRIL_GRID_CASES[5]); // the same view, sharp
        calibtest::render(
            calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, true, {{14, c.code}}),
            [&](double u, double v) -> Eigen::Vector2d {
                const Eigen::Vector3d q = inverse * Eigen::Vector3d(u + around.x, v + around.y, 1.0);
                return q.head<2>() / q.z();
            },
            around.size())
            .copyTo(image(around));
        cv::GaussianBlur(image, image, cv::Size(), view.blurSigma);
        DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        for (const DetectedCorners *corners : {&accepted, &rejected}) {
            EXPECT_EQ(std::count_if(corners->corner_ids.begin(), corners->corner_ids.end(),
                                    [](int id) { return id / 4 == 14; }),
                      0)
                << c.name;
        }
        EXPECT_EQ(accepted.corner_ids.size(), 140u) << c.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(accepted.corner_ids[i])]);
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
        }
        EXPECT_LT(worst, 0.1) << c.name;
    }
}

// Through a lens a tag's straight edges bend (here by up to ~0.15 px over a
// tag at the image's edge); a straight line through the middle of an edge
// misses its ends by about a tenth of a pixel.
TEST(RenderedTargets, AprilGridCornersThroughABarrelLens) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    const calibtest::BarrelLens lens{{320, 240}, -1.2e-6}; // 31 px in at 300 px from the centre
    struct LensCase {
        const char *name;
        bool printed;
        Eigen::Matrix3d H;
    };
    // Filling the image, its outer tags where the lens bends most; and far
    // and turned by 45 degrees, tags of about 25 px whose data cells are 2.5
    // px, as a fisheye camera sees a grid.
    const Eigen::Matrix3d filling = calibtest::viewHomography(500, GRID_IMAGE, {0.1875, 0.1875}, 0.5, 0.3, -0.2, 0.1);
    const Eigen::Matrix3d far = calibtest::viewHomography(500, GRID_IMAGE, {0.1875, 0.1875}, 1.0, 0.2, 0.1, 0.8);
    for (const LensCase &c : {LensCase{"lone corners", false, filling}, LensCase{"printed", true, filling},
                              LensCase{"printed, far and turned", true, far}}) {
        const cv::Mat image =
            calibtest::render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, c.printed), c.H, lens, GRID_IMAGE);
        DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        EXPECT_EQ(accepted.corner_ids.size(), 144u) << c.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const Eigen::Vector2d truth =
                lens.distort(calibtest::project(c.H, pattern.corners3d[std::size_t(accepted.corner_ids[i])]));
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
        }
        EXPECT_LT(worst, 0.1) << c.name;
        std::printf("%s, through the lens: %zu corners, worst error %.3f px\n", c.name, accepted.corner_ids.size(),
                    worst);
    }
}

// The refinement alone, from the true corners moved by up to a pixel as the
// tag library leaves them: no pull into or out of the tags, which would
// shrink or grow every tag and with it the focal length a calibration finds.
TEST(RenderedTargets, TagCornerRefinementHasNoPullAlongTheTagDiagonal) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    const Eigen::Vector2f starts[4] = {{0.6f, -0.4f}, {-0.5f, -0.5f}, {0.4f, 0.7f}, {-0.7f, 0.3f}};
    for (const AprilGridCase &c :
         {APRIL_GRID_CASES[1], APRIL_GRID_CASES[3], APRIL_GRID_CASES[4], APRIL_GRID_CASES[9]}) {
        const Eigen::Matrix3d H = gridView(c);
        const cv::Mat image = renderAprilGrid(c);
        std::vector<calibcore::TagDetection> tags(36);
        for (int id = 0; id < 36; ++id) {
            calibcore::TagDetection &tag = tags[std::size_t(id)];
            tag.id = id;
            for (int j = 0; j < 4; ++j) {
                const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(4 * id + j)]);
                tag.corners[std::size_t(j)] = truth.cast<float>() + starts[j];
            }
            for (int j = 0; j < 4; ++j)
                tag.perimeter += (tag.corners[std::size_t((j + 1) % 4)] - tag.corners[std::size_t(j)]).norm();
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
        EXPECT_LT(worst, 0.1) << c.name;
        // The rendering finds a pixel's coverage on a 16 x 16 raster: up to
        // 1/32 px on the edges of the frontal view, which all share one phase.
        EXPECT_LT(std::abs(pull), 0.035) << c.name;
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

namespace {

// Two frames of the fisheye camera of a synthetic stereo recording of a
// printed grid (tools/synthetic/calibration.py --crossing-squares): tags of
// 25 to 30 px, turned, the lens bending the grid. The tag library finds one
// or two tags on them, too few to place the crossing squares; thinning the
// dark regions by a pixel at full size erases the 2.5 px data cells.
TEST(RecordedTargets, PrintedGridFramesOfAFisheyeCameraKeepEveryTag) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    for (const char *name : {"printed_aprilgrid_fisheye_a.png", "printed_aprilgrid_fisheye_b.png"}) {
        const cv::Mat image =
            cv::imread(std::string(ORVANTA_TEST_DATA_DIR) + "/calibration/" + name, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(image.empty()) << name;
        DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        EXPECT_EQ(accepted.corner_ids.size(), 144u) << name;
    }
}

} // namespace

namespace {

// A grey patch over part of the grid (a thumb, a glare) hides some corners
// and breaks some edges. A corner is kept only when both of its edges are
// seen whole: a hidden corner, or one whose edge the patch covers, is
// rejected, and so is the corner whose edge ends at a patch that a crossing
// square continues. Every corner kept lies on its true position, and every
// corner of a tag whose surrounding gap the patch leaves clear is kept.
TEST(RenderedTargets, CornersUnderOrNextToAPatchAreRejected) {
    CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    const double step = 0.065, gap = 0.015;
    // Tag 14 (column 2, row 2) spans [0.13, 0.18] on both axes; its corners
    // 0 to 3 lie at its origin, along x, at the far end and along y.
    const double x0 = 2 * step, y0 = 2 * step, far = x0 + 0.05;
    struct OccluderCase {
        const char *name;
        bool printed;
        calibtest::Patch patch;
        std::vector<int> hidden; // corner ids that must not be kept
    };
    const OccluderCase cases[] = {
        {"over a corner", false, {{far, far}, 0.006, 0.006}, {4 * 14 + 2}},
        {"over a corner, printed", true, {{far, far}, 0.006, 0.006}, {4 * 14 + 2}},
        {"over the middle of an edge", false, {{x0 + 0.025, y0}, 0.006, 0.004}, {4 * 14 + 0, 4 * 14 + 1}},
        // A bar over the outer half of the black border along a whole edge:
        // the bar's own border runs as straight as the tag's edge beside it.
        {"along a whole edge", false, {{x0 + 0.025, y0}, 0.03, 0.005, 0.6}, {4 * 14 + 0, 4 * 14 + 1}},
        // In the gap between tags 14 and 15, next to the square at their
        // crossing: both tags' corners at the square have it at their tips.
        {"beside a crossing square",
         true,
         {{far + 0.5 * gap, far - 0.004}, 0.5 * gap, 0.004},
         {4 * 14 + 2, 4 * 15 + 3}},
    };
    const AprilGridCase view{"oblique, blurred", false, 1, 0.6};
    const Eigen::Matrix3d H = gridView(view);
    for (const OccluderCase &c : cases) {
        cv::Mat image = calibtest::render(
            calibtest::coveredDrawing(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, c.printed), {c.patch}), H,
            GRID_IMAGE);
        cv::GaussianBlur(image, image, cv::Size(), view.blurSigma);
        DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        std::vector<bool> kept(144, false);
        double worst = 0.0;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const int id = accepted.corner_ids[i];
            kept[std::size_t(id)] = true;
            const Eigen::Vector2d truth = calibtest::project(H, pattern.corners3d[std::size_t(id)]);
            worst = std::max(worst, (accepted.corners[i] - truth).norm());
        }
        EXPECT_LT(worst, 0.1) << c.name;
        for (const int id : c.hidden) EXPECT_FALSE(kept[std::size_t(id)]) << c.name << ": corner " << id;
        for (int id = 0; id < 144; ++id) {
            const Eigen::Vector2d origin((id / 4 % 6) * step, (id / 24) * step); // of the corner's tag
            const bool touched = origin.x() - gap < c.patch.centre.x() + c.patch.halfWidth &&
                                 c.patch.centre.x() - c.patch.halfWidth < origin.x() + 0.05 + gap &&
                                 origin.y() - gap < c.patch.centre.y() + c.patch.halfHeight &&
                                 c.patch.centre.y() - c.patch.halfHeight < origin.y() + 0.05 + gap;
            if (!touched) EXPECT_TRUE(kept[std::size_t(id)]) << c.name << ": corner " << id;
        }
        std::printf("%s: %zu corners kept, worst error %.3f px\n", c.name, accepted.corner_ids.size(), worst);
    }
}

} // namespace
