/*
 * Checks how slam::Aligner re-projects a depth image onto the pixel grid of a target camera. An
 * aligner is built once for a depth camera, a depth-to-target transform and two image sizes; align
 * then takes a target frame and a depth frame of those sizes and returns a new depth frame. The
 * tests cover the area painted around a sample, the choice between samples that meet, the
 * transform, and the refusal of other sizes. They count nonzero pixels, as zero means no depth.
 */
#include "api/mapping/aligner.h"

#include "api/mapping/mapping_cameras.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>

namespace {

using orvanta::ColorFormat;

// Exact in binary, so depth units survive the round trip through metres.
constexpr double DEPTH_SCALE = 1.0 / 1024.0;

// The empty braces zero the matrix first, so only the diagonal needs writing.
slam::Aligner::Matrix4 identityMatrix() {
    slam::Aligner::Matrix4 m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
    return m;
}

std::shared_ptr<util::Bitmap> depthImage(int width, int height) {
    return test::imageOf(width, height, ColorFormat::GRAY16);
}

// The reference points into the frame's bitmap, so the frame must outlive it. An image of another
// class makes the cast throw std::bad_cast.
const cv::Mat &matOf(const orvanta::mapping::Frame &frame) {
    return dynamic_cast<const util::Bitmap &>(*frame.image).getMat();
}

// Returns an empty string when nothing is thrown, so a missing exception fails the comparison with
// the expected message.
std::string alignerErrorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

TEST(Aligner, EachSamplePaintsASquareSizedByTheResolutionRatio) {
    struct Case {
        int targetWidth, targetHeight;
        int paintedColumns, paintedRows;
    };
    // Depth 40 x 30; the target camera sees the same field of view.
    for (const Case c : {Case{40, 30, 1, 1}, Case{80, 30, 3, 1}, Case{80, 60, 3, 3}, Case{120, 30, 5, 1}}) {
        SCOPED_TRACE(testing::Message() << c.targetWidth << "x" << c.targetHeight);
        auto depthCamera = test::trackerCamera(40, 30, 30.0);
        auto depth = depthImage(40, 30);
        // A single sample at the image centre: 2048 units of 1/1024 m are 2 m.
        depth->getMat().at<std::uint16_t>(15, 20) = 2048;
        // The focal length grows with the width to keep the field of view: 30 * 80 / 40 = 60 for a
        // target 80 pixels wide.
        auto target = test::frameOf(
            std::make_shared<test::ScriptedCamera>(30.0 * c.targetWidth / 40.0, c.targetWidth / 2, c.targetHeight / 2,
                                                   [](const orvanta::PixelCoordinates &) { return false; }),
            test::imageOf(c.targetWidth, c.targetHeight, ColorFormat::GRAY));
        // The target size comes first, then the depth size.
        auto aligner = slam::Aligner::build(depthCamera, identityMatrix(), c.targetWidth, c.targetHeight, 40, 30);
        auto result = aligner->align(target, test::frameOf(depthCamera, depth, DEPTH_SCALE));
        const cv::Mat &out = matOf(*result);
        ASSERT_EQ(out.cols, c.targetWidth);
        ASSERT_EQ(out.rows, c.targetHeight);
        EXPECT_EQ(cv::countNonZero(out), c.paintedColumns * c.paintedRows);
        // Together with the count above, a bounding box of the same width and height proves a
        // filled rectangle without gaps or stray pixels.
        const cv::Rect painted = cv::boundingRect(out != 0);
        EXPECT_EQ(painted.width, c.paintedColumns);
        EXPECT_EQ(painted.height, c.paintedRows);
        // Even the corner of the painted block carries the sample's exact depth, so values are
        // copied and not blended.
        EXPECT_EQ(out.at<std::uint16_t>(painted.y, painted.x), 2048);
        EXPECT_EQ(result->depthScale, DEPTH_SCALE);
        // The result belongs to the target's camera, while its depth scale is the one of the depth
        // frame.
        EXPECT_EQ(result->cameraPose.camera, target->cameraPose.camera);
    }
}

TEST(Aligner, NearestSurfaceWinsAndEmptySamplesWriteNothing) {
    // Every depth pixel looks along the optical axis: all samples meet at
    // the target's centre.
    auto depthCamera =
        std::make_shared<test::ScriptedCamera>(1e9, 0.0, 0.0, [](const orvanta::PixelCoordinates &) { return false; });
    // One target pixel per depth pixel: no painting around the samples.
    auto targetCamera = test::trackerCamera(3, 1, 5.0);
    // The nearest sample comes after a farther one in the first row and before it in the second,
    // so neither "last write wins" nor "first write wins" would pass. The zeros must not overwrite
    // the 500 either.
    for (const std::array<std::uint16_t, 3> values :
         {std::array<std::uint16_t, 3>{700, 500, 0}, std::array<std::uint16_t, 3>{500, 0, 700}}) {
        auto depth = depthImage(3, 1);
        for (int x = 0; x < 3; ++x) depth->getMat().at<std::uint16_t>(0, x) = values[std::size_t(x)];
        auto aligner = slam::Aligner::build(depthCamera, identityMatrix(), 3, 1, 3, 1);
        auto result = aligner->align(test::frameOf(targetCamera, test::imageOf(3, 1, ColorFormat::GRAY)),
                                     test::frameOf(depthCamera, depth, DEPTH_SCALE));
        const cv::Mat &out = matOf(*result);
        EXPECT_EQ(out.at<std::uint16_t>(0, 1), 500);
        EXPECT_EQ(cv::countNonZero(out), 1);
    }
}

TEST(Aligner, ReprojectsThroughTheDepthToTargetTransform) {
    // A plane 2 m in front of the depth camera; the target camera sits 0.1 m
    // to the right and 0.5 m forward, so it sees the plane 1.5 m away.
    const int width = 64, height = 48;
    const double focal = 40.0;
    auto depthCamera = test::trackerCamera(width, height, focal);
    auto targetCamera = test::trackerCamera(width, height, focal);
    auto depth = depthImage(width, height);
    const int column = 20;
    depth->getMat().col(column).setTo(2048); // 2 m
    slam::Aligner::Matrix4 depthToTarget = identityMatrix();
    // The transform moves points and not the camera, so the signs are opposite to the camera's own
    // shift: 0.1 m to the right becomes -0.1.
    depthToTarget[0][3] = -0.1;
    depthToTarget[2][3] = -0.5;
    auto aligner = slam::Aligner::build(depthCamera, depthToTarget, width, height, width, height);
    auto result = aligner->align(test::frameOf(targetCamera, test::imageOf(width, height, ColorFormat::GRAY)),
                                 test::frameOf(depthCamera, depth, DEPTH_SCALE));
    // For column 20: (20 - 32) / 40 * 2 - 0.1 = -0.7 m. At 1.5 m that projects to 32 + 40 * -0.7 /
    // 1.5 = 13.3, so column 13.
    const double x = (column - width / 2) / focal * 2.0 - 0.1;
    const int expectedColumn = int(width / 2 + focal * x / 1.5);
    const cv::Mat &out = matOf(*result);
    // Rows spread by 2 / 1.5 = 4/3, which leaves some target rows without a sample. Depth rows 14,
    // 24 and 36 land on the three rows read here.
    for (int row : {10, 24, 40}) {
        SCOPED_TRACE(row);
        // 1.5 m * 1024 units: the depth is measured from the target camera, not copied from the
        // 2048 that went in.
        EXPECT_EQ(out.at<std::uint16_t>(row, expectedColumn), 1536);
    }
    EXPECT_EQ(cv::countNonZero(out.colRange(0, expectedColumn)), 0);
    EXPECT_EQ(cv::countNonZero(out.colRange(expectedColumn + 1, width)), 0);
}

TEST(Aligner, RefusesImagesOfAnotherSize) {
    auto camera = test::trackerCamera(40, 30, 30.0);
    auto aligner = slam::Aligner::build(camera, identityMatrix(), 40, 30, 40, 30);
    auto target = test::frameOf(camera, test::imageOf(40, 30, ColorFormat::GRAY));
    // The depth image is the wrong size here and the target image in the next call; the message
    // names the one that does not fit.
    EXPECT_EQ(alignerErrorOf([&] { aligner->align(target, test::frameOf(camera, depthImage(80, 60), DEPTH_SCALE)); }),
              "Orvanta error: Cannot align with a 80x60 depth image: the aligner of this camera was built for 40x30.");
    EXPECT_EQ(alignerErrorOf([&] {
                  aligner->align(test::frameOf(camera, test::imageOf(20, 15, ColorFormat::GRAY)),
                                 test::frameOf(camera, depthImage(40, 30), DEPTH_SCALE));
              }),
              "Orvanta error: Cannot align with a 20x15 target image: the aligner of this camera was built for 40x30.");
}

} // namespace
