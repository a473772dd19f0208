// Printed AprilGrids (black squares at the gap crossings, touching the tag
// corners) must give their tags whatever the noise: where a square touches a
// tag, the pixels are the grey halfway between black and white, and noise of
// a fraction of a grey level decides whether the tag library sees the tag's
// border and its squares as one dark region.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/camera/kannala_brandt_camera4.h"

#include "camera_views.h"
#include "target_rendering.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using calibcore::CalibrationPattern;
using calibcore::DetectedCorners;

const cv::Size SIZE(640, 480);
const char *GRID = R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";

struct Found {
    std::set<int> tags;
    double worstError = 0.0; // px, of the accepted corners from their true positions
};

template <class Truth>
Found detect(const cv::Mat &image, const Truth &truth) {
    CalibrationPattern pattern(GRID);
    DetectedCorners accepted, rejected;
    pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
    Found found;
    for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
        const int id = accepted.corner_ids[i];
        found.tags.insert(id / 4);
        found.worstError =
            std::max(found.worstError, (accepted.corners[i] - truth(pattern.corners3d[std::size_t(id)])).norm());
    }
    return found;
}

// Frontal, 800 px per metre: every tag corner, and so every point where a
// square touches a tag, lies on a pixel centre, and the pixel there is
// exactly mid-grey; without noise that is the tag library's threshold
// itself.
TEST(PrintedGridDetection, TagsWhoseCornersTouchTheSquaresOnPixelCentresAreAllFound) {
    const Eigen::Matrix3d H = calibtest::viewHomography(500, SIZE, {0.1875, 0.1875}, 0.625, 0, 0, 0);
    ASSERT_EQ(calibtest::project(H, {0.0, 0.0, 0.0, 1.0}), Eigen::Vector2d(170.0, 390.0));
    const cv::Mat sharp = calibtest::render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, true), H, SIZE);
    const auto truth = [&](const Eigen::Vector4d &p) { return calibtest::project(H, p); };
    struct Case {
        double blur, noise;
        unsigned seed;
    };
    for (const Case &c : {Case{0.0, 0.0, 0}, Case{0.6, 0.0, 0}, Case{0.6, 0.5, 1}, Case{0.6, 0.5, 2}, Case{0.6, 1.5, 3},
                          Case{0.6, 1.5, 4}}) {
        const Found found = detect(calibtest::blurredAndNoisy(sharp, c.blur, c.noise, c.seed), truth);
        const std::string name = "blur " + std::to_string(c.blur) + ", noise " + std::to_string(c.noise) + ", seed " +
                                 std::to_string(c.seed);
        EXPECT_EQ(found.tags.size(), 36u) << name;
        EXPECT_LT(found.worstError, 0.1) << name;
    }
}

using FisheyeView = calibtest::CameraView<calibcore::KannalaBrandtCamera4<double>>;

// The fisheye camera of the synthetic recordings seen from a pose of
// calibtest::viewPose turned by panX and panY (radians, about the camera's x
// and y axes).
FisheyeView fisheyeView(const Eigen::Vector2d &centre, double distance, double tiltX, double tiltY, double roll,
                        double panX, double panY) {
    Eigen::Matrix<double, 8, 1> parameters;
    parameters << 300.0, 300.5, 318.9, 241.7, 0.012, -0.006, 0.0025, -0.0006;
    const Eigen::Matrix3d pan =
        (Eigen::AngleAxisd(panX, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(panY, Eigen::Vector3d::UnitY()))
            .toRotationMatrix();
    return {calibcore::KannalaBrandtCamera4<double>(parameters),
            calibtest::pannedPose(calibtest::viewPose(centre, distance, tiltX, tiltY, roll), pan)};
}

// The fisheye camera of the synthetic recordings, close and turned (tags of
// 25 to 40 px, the lens bending the outer ones): no noise draw may cost a
// tag. One of these draws (a view drawn at random, kept to the last digit:
// which draw fails depends on every pixel) left the tag library no tag at all.
TEST(PrintedGridDetection, AFisheyeViewKeepsEveryTagWhateverTheNoise) {
    const FisheyeView view = fisheyeView({0.17523513737107371, 0.1666127454253587}, 0.45295569217644793,
                                         -0.37137131296998288, -0.19485382204816262, 5.4507729256118287,
                                         -0.15058736155133809, -0.12782313234063511);
    const cv::Mat sharp = view.render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, true), SIZE);
    const auto truth = [&](const Eigen::Vector4d &p) { return *view.project(p); };
    for (unsigned seed = 3030; seed < 3034; ++seed) {
        const Found found = detect(calibtest::blurredAndNoisy(sharp, 0.6, 1.5, seed), truth);
        EXPECT_EQ(found.tags.size(), 36u) << "seed " << seed;
        EXPECT_LT(found.worstError, 0.1) << "seed " << seed;
    }
}

// Close to the grid through the same lens, the grid at the image's edge
// (tags of 25 to 84 px; a view of the grid-views bench): the tags the library
// misses are placed by their neighbours several pixels off where the lens
// bends the grid, small ones are foreshortened, and every tag of 25 px or
// more must still be found (one of 25 px is foreshortened to a corner of 60
// degrees, whose tip is seen dark only well inside its black border).
TEST(PrintedGridDetection, LargeBentAndSmallForeshortenedFisheyeTagsAreAllFound) {
    const FisheyeView view = fisheyeView({0.1952161885863137, 0.16898848064025579}, 0.28791987589021623,
                                         0.19192093104099475, -0.94289640740528891, 3.8725089582607497,
                                         -0.09048183236465121, -0.061241507766395441);
    const cv::Mat sharp = view.render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, true), SIZE);
    const auto truth = [&](const Eigen::Vector4d &p) { return *view.project(p); };
    // The tags of 25 px or more whose corners lie inside the image.
    CalibrationPattern pattern(GRID);
    std::set<int> large;
    for (int tag = 0; tag < 36; ++tag) {
        double side = 0.0;
        bool inside = true;
        for (std::size_t j = 0; j < 4; ++j) {
            const auto a = view.project(pattern.corners3d[std::size_t(4 * tag) + j]);
            const auto b = view.project(pattern.corners3d[std::size_t(4 * tag) + (j + 1) % 4]);
            inside = inside && a && a->x() >= 4.0 && a->y() >= 4.0 && a->x() <= SIZE.width - 5.0 &&
                     a->y() <= SIZE.height - 5.0;
            if (a && b) side += (*b - *a).norm() / 4.0;
        }
        if (inside && side >= 25.0) large.insert(tag);
    }
    ASSERT_GE(large.size(), 10u);
    for (unsigned seed = 1018; seed < 3018; seed += 1000) {
        const Found found = detect(calibtest::blurredAndNoisy(sharp, 0.6, 1.5, seed), truth);
        for (int tag : large) EXPECT_TRUE(found.tags.count(tag)) << "tag " << tag << ", seed " << seed;
        EXPECT_LT(found.worstError, 0.5) << "seed " << seed;
    }
}

// Close to the grid through the same lens, a tag of 40 px near the image's
// edge (a view of the grid-views bench): the tag library's corners sit on
// the crossing squares, up to 4 px off, so the tag is placed again by its
// neighbours, whose homography the lens's bend leaves 2 to 2.5 px off its
// corners, more than the 2 px a refinement of a found corner may move it.
// Its corners, found on its edges from there, must still be kept.
TEST(PrintedGridDetection, ATagPlacedByItsNeighboursSomePixelsOffKeepsItsCorners) {
    const FisheyeView view = fisheyeView({0.18041201538922616, 0.16344925640610919}, 0.29988148316146018,
                                         0.34717367167720892, -0.21832252628937807, 5.1488528071942525,
                                         -0.021988242181458541, -0.20663796911781376);
    const cv::Mat sharp = view.render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, true), SIZE);
    const auto truth = [&](const Eigen::Vector4d &p) { return *view.project(p); };
    for (unsigned seed : {1019u, 2019u}) {
        const Found found = detect(calibtest::blurredAndNoisy(sharp, 0.6, 1.5, seed), truth);
        EXPECT_TRUE(found.tags.count(25)) << "seed " << seed;
        EXPECT_LT(found.worstError, 0.5) << "seed " << seed;
    }
}

} // namespace
