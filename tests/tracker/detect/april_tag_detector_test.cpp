/*
 * Renders AprilTags with a known pose and checks what the detector hands to its visitor: corners,
 * centre, id and error count. An image goes in as a plain view of size, stride and pixel pointer,
 * and each tag found comes back through a callback during the detect call. Further tests feed
 * padded rows, images too small for a tag, malformed views and a throwing callback, and expect
 * either no visits or a defined error. In the tests the tag family is created before the detector
 * and therefore destroyed after it.
 */
#include "tracker/detect/april_tag_detector.h"

#include "support/april_tag_rendering.h"
#include "support/exception_message.h"
#include "tracker/frame/frame_fixtures.h"

#include <apriltag/tag36h11.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using tracker::AprilTagDetector;
using tracker::DetectedAprilTag;
using tracker::GrayImageView;

struct Family36h11 {
    // The library's destroy function is the deleter, so the family is also released when an
    // assertion leaves a test early.
    std::unique_ptr<apriltag_family_t, void (*)(apriltag_family_t *)> family{tag36h11_create(), tag36h11_destroy};
};

// The view borrows the pixels, so the matrix has to outlive it. The stride is the row step in
// bytes, which exceeds the width when rows are padded.
GrayImageView viewOf(const cv::Mat &image) { return {image.cols, image.rows, int(image.step[0]), image.data}; }

// Copies each tag during its visit, so the results stay available after detect has returned.
std::vector<DetectedAprilTag> detectAll(AprilTagDetector &detector, const GrayImageView &view) {
    std::vector<DetectedAprilTag> tags;
    detector.detect(view, [&](const DetectedAprilTag &tag) { tags.push_back(tag); });
    return tags;
}

// Places a tag 0.16 wide, turned by the given degrees about the axis.
test::PlacedTag placed(int id, const Eigen::Vector3d &position, const Eigen::Vector3d &axis, double degrees) {
    return {id, 0.16, test::tagPose(position, axis, degrees)};
}

// Corners come in the tracker's pixel convention (pixel centres at whole
// numbers): on average over several tags they sit on the true corners, where
// the library's own numbers are half a pixel down and right.
TEST(AprilTagDetector, CornersAreInTheTrackersPixelConvention) {
    Family36h11 f;
    const auto camera = test::pinhole(640, 480, 400.0);
    const std::vector<test::PlacedTag> tags = {placed(1, {-0.15, -0.1, 0.7}, {1, 0, 0}, 20.0),
                                               placed(2, {0.15, -0.1, 0.6}, {0, 1, 0}, -25.0),
                                               placed(3, {0.0, 0.12, 0.8}, {1, 1, 0}, 30.0)};
    const cv::Mat image = test::renderTags(*camera, *f.family, tags);
    auto detector = AprilTagDetector::build(*f.family, {});
    const std::vector<DetectedAprilTag> found = detectAll(*detector, viewOf(image));
    // Stops here if a tag is missing, because the mean below divides by a fixed 12 corners.
    ASSERT_EQ(found.size(), 3u);
    Eigen::Vector2d meanOffset = Eigen::Vector2d::Zero();
    for (const DetectedAprilTag &tag : found) {
        // Ids run from 1 in the order of the list, so id 1 is entry 0.
        const test::PlacedTag &truth = tags[std::size_t(tag.id - 1)];
        const double h = 0.5 * truth.size;
        // True corners in the tag's own plane, in the order the detector reports them: with h =
        // 0.08 they start at (-0.08, 0.08) and pass through (0.08, 0.08).
        const Eigen::Vector3d corners[4] = {{-h, h, 0}, {h, h, 0}, {h, -h, 0}, {-h, -h, 0}};
        for (int i = 0; i < 4; ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera->rayToPixel(truth.tagToCamera * corners[i], pixel));
            EXPECT_LT((tag.corners[i] - pixel).norm(), 0.6) << tag.id << " " << i;
            meanOffset += (tag.corners[i] - pixel) / 12.0;
        }
        Eigen::Vector2d centre;
        // The tag's origin is its middle, so its translation projects onto the expected centre.
        // Under perspective that is not the mean of the four corners.
        ASSERT_TRUE(camera->rayToPixel(truth.tagToCamera.translation(), centre));
        EXPECT_LT((tag.centre - centre).norm(), 0.6) << tag.id;
        EXPECT_EQ(tag.hamming, 0);
        ASSERT_NE(tag.library, nullptr);
    }
    // Errors of single corners partly cancel in the mean of 3 x 4 corners, but a constant shift
    // does not: half a pixel in x and y would leave 0.71, far above 0.25.
    EXPECT_LT(meanOffset.norm(), 0.25) << meanOffset.transpose();
}

TEST(AprilTagDetector, PaddedRowsDetectLikePackedRows) {
    Family36h11 f;
    const auto camera = test::pinhole(320, 240, 250.0);
    const std::vector<test::PlacedTag> tags = {placed(4, {0.02, 0.0, 0.6}, {1, 1, 0}, 30.0)};
    const cv::Mat packed = test::renderTags(*camera, *f.family, tags);
    auto detector = AprilTagDetector::build(*f.family, {});
    const std::vector<DetectedAprilTag> expected = detectAll(*detector, viewOf(packed));
    ASSERT_EQ(expected.size(), 1u);
    // Rows hold 320 pixels, so these strides add 1, 64 and 192 bytes of padding, including an odd
    // stride.
    for (int stride : {321, 384, 512}) {
        const cv::Mat padded = test::renderTags(*camera, *f.family, tags, stride);
        ASSERT_EQ(int(padded.step[0]), stride);
        const std::vector<DetectedAprilTag> found = detectAll(*detector, viewOf(padded));
        ASSERT_EQ(found.size(), 1u) << stride;
        EXPECT_EQ(found[0].id, 4);
        // Exact equality is intended: padding must not influence the result at all.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(found[0].corners[i], expected[0].corners[i]) << stride;
    }
}

TEST(AprilTagDetector, ImagesWithoutRoomForATagAndBadStrides) {
    Family36h11 f;
    auto detector = AprilTagDetector::build(*f.family, {});
    // 64 bytes cover the largest view below, 8 rows of 8.
    const std::vector<std::uint8_t> pixels(64, 255);
    struct Case {
        const char *name;
        GrayImageView view;
        // The text errorOf returns, which is "<no exception>" when the call goes through.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"2 x 2", {2, 2, 2, pixels.data()}, "<no exception>"},
        {"8 x 2", {8, 2, 8, pixels.data()}, "<no exception>"},
        {"empty", {0, 0, 0, pixels.data()}, "<no exception>"},
        {"no pixels", {8, 8, 8, nullptr}, "<no exception>"},
        {"negative size", {-8, 8, 8, pixels.data()}, "<no exception>"},
        {"stride shorter than a row",
         {8, 8, 4, pixels.data()},
         "Orvanta error: April tag: an image row of 8 bytes is longer than its stride 4."},
    };
    for (const Case &c : cases) {
        int visits = 0;
        // Views without pixels or with a size of zero or less count as images without tags; only a
        // stride shorter than the row is an error.
        EXPECT_EQ(errorOf([&] { detector->detect(c.view, [&](const DetectedAprilTag &) { ++visits; }); }), c.error)
            << c.name;
        // Holds for the failing case too: the stride is refused before any visit.
        EXPECT_EQ(visits, 0) << c.name;
    }
}

// Outlines found on the image shrunk by 2: an image of fewer than six rows or
// columns shrinks below the library's three.
TEST(AprilTagDetector, ImagesThatShrinkBelowRoomForATag) {
    Family36h11 f;
    tracker::AprilTagDetectorSettings settings;
    settings.quadDecimate = 2.0f;
    auto detector = AprilTagDetector::build(*f.family, settings);
    const std::vector<std::uint8_t> pixels(64, 255);
    // The first three views have a side below six, while 6 x 6 and 8 x 8 do not. The white pixels
    // contain no tag, so the calls differ only in whether the small image can be handled.
    for (const GrayImageView &view : std::vector<GrayImageView>{{3, 3, 3, pixels.data()},
                                                                {5, 8, 5, pixels.data()},
                                                                {8, 5, 8, pixels.data()},
                                                                {6, 6, 6, pixels.data()},
                                                                {8, 8, 8, pixels.data()}}) {
        int visits = 0;
        EXPECT_EQ(errorOf([&] { detector->detect(view, [&](const DetectedAprilTag &) { ++visits; }); }),
                  "<no exception>")
            << view.width << " x " << view.height;
        EXPECT_EQ(visits, 0) << view.width << " x " << view.height;
    }
}

TEST(AprilTagDetector, AFailingVisitorLeavesTheDetectorUsable) {
    Family36h11 f;
    const auto camera = test::pinhole(320, 240, 250.0);
    const cv::Mat image = test::renderTags(*camera, *f.family, {placed(5, {0.0, 0.0, 0.6}, {0, 1, 0}, 30.0)});
    auto detector = AprilTagDetector::build(*f.family, {});
    EXPECT_EQ(errorOf([&] {
                  // The visitor's exception reaches the caller of detect unchanged.
                  detector->detect(viewOf(image), [](const DetectedAprilTag &) { throw std::runtime_error("stop"); });
              }),
              "stop");
    // The same detector, not a new one, has to find the tag again after the interrupted call.
    EXPECT_EQ(detectAll(*detector, viewOf(image)).size(), 1u);
}

} // namespace
