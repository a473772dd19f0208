#include "calibration/calibration_pattern/tag_corner_detector.h"

#include "target_rendering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

using calibcore::DetectedCorners;
using calibcore::TagDetection;

// A square tag of side 40 px (perimeter 160: search radius 2) at (x, y).
TagDetection tagAt(int id, float x, float y, float side = 40.0f) {
    TagDetection tag;
    tag.id = id;
    tag.corners = {Eigen::Vector2f(x, y), Eigen::Vector2f(x + side, y), Eigen::Vector2f(x + side, y + side),
                   Eigen::Vector2f(x, y + side)};
    tag.perimeter = 4 * side;
    return tag;
}

std::vector<TagDetection> fourTags() {
    return {tagAt(0, 10, 10), tagAt(1, 60, 10), tagAt(2, 10, 60), tagAt(3, 60, 60)};
}

class TagFilterTest : public ::testing::Test {
protected:
    // Flat: the refinement leaves every corner where it is.
    std::size_t cornersFrom(const std::vector<TagDetection> &tags) {
        detector->cornersFromTags(flat, tags, accepted, rejected);
        return accepted.corner_ids.size() + rejected.corner_ids.size();
    }
    cv::Mat flat = cv::Mat(120, 160, CV_8UC1, cv::Scalar(128));
    std::unique_ptr<calibcore::TagCornerDetector> detector = calibcore::TagCornerDetector::create(36);
    DetectedCorners accepted, rejected;
};

TEST_F(TagFilterTest, SettingsOfEveryDetector) {
    const auto &data = detector->settings();
    EXPECT_TRUE(data.refineCorners);
    EXPECT_EQ(data.maxRefineShift, 0.0);
    EXPECT_EQ(data.minTags, 4u);
    EXPECT_EQ(data.borderMargin, 4.0);
    EXPECT_EQ(data.blackBorderBits, 2u);
    EXPECT_EQ(data.tagCount, 36);
}

TEST_F(TagFilterTest, TagsTouchingTheBorderInvalidOrOutsideTheGridAreDropped) {
    struct Case {
        const char *name;
        std::function<void(TagDetection &)> change;
        std::size_t corners;
    };
    const Case cases[] = {
        {"x exactly at the margin", [](TagDetection &t) { t.corners[0].x() = 4.0f; }, 16},
        {"x inside the margin", [](TagDetection &t) { t.corners[0].x() = 3.99f; }, 0},
        {"y at the far margin", [](TagDetection &t) { t.corners[2].y() = 116.0f; }, 16},
        {"y beyond the far margin", [](TagDetection &t) { t.corners[2].y() = 116.01f; }, 0},
        {"not valid", [](TagDetection &t) { t.valid = false; }, 0},
        {"id outside the grid", [](TagDetection &t) { t.id = 36; }, 0},
        {"last id of the grid", [](TagDetection &t) { t.id = 35; }, 16},
    };
    for (const Case &c : cases) {
        auto tags = fourTags();
        c.change(tags[3]);
        EXPECT_EQ(cornersFrom(tags), c.corners) << c.name;
    }
}

TEST_F(TagFilterTest, TooFewTagsOrARepeatedIdGiveNothing) {
    auto tags = fourTags();
    tags.pop_back();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cornersFrom(tags), 0u);
    tags.push_back(tagAt(5, 110, 10));
    tags[0].id = 5;
    tags[1].valid = false; // three usable, two of them id 5: the count stops first
    EXPECT_EQ(cornersFrom(tags), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    tags = fourTags();
    tags.push_back(tagAt(5, 110, 10));
    tags[2].id = 5;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cornersFrom(tags), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Wild Apriltag detected. Hide them!\n");
}

// A flat image has no edge to refine on: every corner comes back rejected,
// where the tag library put it.
TEST_F(TagFilterTest, CornerIdsFollowTheTagIdInAscendingOrder) {
    std::vector<TagDetection> tags = {tagAt(9, 10, 10), tagAt(7, 60, 10), tagAt(8, 10, 60), tagAt(6, 60, 60)};
    tags[3].perimeter = 400.0f;
    cornersFrom(tags);
    std::vector<int> expected;
    for (int id = 24; id < 40; ++id) expected.push_back(id);
    EXPECT_TRUE(accepted.corner_ids.empty());
    EXPECT_EQ(rejected.corner_ids, expected);
    EXPECT_EQ(rejected.corners[4], Eigen::Vector2d(60, 10)); // tag 7, corner 0
    EXPECT_EQ(rejected.radii[0], 6.5); // perimeter 400
    EXPECT_EQ(rejected.radii[4], 2.0); // perimeter 160
}

TEST(TagSearchRadius, GrowsWithTheTagAndIsAtLeastTwoPixels) {
    EXPECT_EQ(calibcore::tagSearchRadius(160.0f), 2.0);
    EXPECT_EQ(calibcore::tagSearchRadius(400.0f), 6.5);
    EXPECT_EQ(calibcore::tagSearchRadius(10.0f), 2.0);
    EXPECT_TRUE(calibcore::refinedCornerAccepted(2.0 * 2.0, 2.0, 0.0));
    EXPECT_FALSE(calibcore::refinedCornerAccepted(std::nextafter(4.0, 5.0), 2.0, 0.0));
    EXPECT_FALSE(calibcore::refinedCornerAccepted(1.5 * 1.5, 2.0, 1.0)); // a smaller cap applies
    EXPECT_TRUE(calibcore::refinedCornerAccepted(1.5 * 1.5, 2.0, 3.0)); // a larger one does not
}

// A 2 x 2 grid of 40 px tags with 12 px gaps, the first tag's origin corner
// at (40, 40).
const Eigen::Matrix3d SMALL_GRID_TO_IMAGE = (Eigen::Matrix3d() << 800, 0, 40, 0, 800, 40, 0, 0, 1).finished();
const cv::Size SMALL_GRID_IMAGE(180, 180);

std::vector<TagDetection> trueTags() {
    std::vector<TagDetection> tags;
    for (int id = 0; id < 4; ++id) tags.push_back(tagAt(id, 40.0f + 52.0f * (id % 2), 40.0f + 52.0f * (id / 2)));
    return tags;
}

TEST(TagRefinement, CornersMovedFurtherThanTheRadiusAreRejectedAtTheirRefinedPlace) {
    const cv::Mat image =
        calibtest::render(calibtest::aprilGridDrawing(2, 2, 0.05, 0.3), SMALL_GRID_TO_IMAGE, SMALL_GRID_IMAGE);
    std::vector<TagDetection> tags = trueTags();
    tags[0].corners[0] += Eigen::Vector2f(1.0f, 0.5f); // 1.1 px off: kept
    tags[1].corners[1] += Eigen::Vector2f(2.5f, 0.0f); // 2.5 px off: refined back, rejected
    DetectedCorners accepted, rejected;
    calibcore::TagCornerDetector::create(4)->cornersFromTags(image, tags, accepted, rejected);
    ASSERT_EQ(rejected.corner_ids, (std::vector<int>{5}));
    EXPECT_LT((rejected.corners[0] - Eigen::Vector2d(132, 40)).norm(), 0.05);
    EXPECT_EQ(rejected.radii[0], 2.0);
    ASSERT_EQ(accepted.corner_ids.size(), 15u);
    EXPECT_LT((accepted.corners[0] - Eigen::Vector2d(40, 40)).norm(), 0.05);
}

// Where an edge cannot be followed (here a grey bar hides the middle of the
// first tag's edge from corner 0 to corner 1) its two corners are refined on
// their gradients only where that cannot pull them: at a printed grid's
// crossing. A lone corner would be pulled into its tag, so it is rejected.
TEST(TagRefinement, CornersOfAHiddenEdgeAreKeptOnlyAtCrossings) {
    struct Case {
        const char *name;
        bool crossingSquares;
        std::size_t accepted;
    };
    for (const Case &c : {Case{"lone corners", false, 14}, Case{"printed grid", true, 16}}) {
        cv::Mat image = calibtest::render(calibtest::aprilGridDrawing(2, 2, 0.05, 0.3, c.crossingSquares),
                                          SMALL_GRID_TO_IMAGE, SMALL_GRID_IMAGE);
        image(cv::Rect(50, 30, 20, 20)).setTo(cv::Scalar(128));
        DetectedCorners accepted, rejected;
        calibcore::TagCornerDetector::create(4)->cornersFromTags(image, trueTags(), accepted, rejected);
        EXPECT_EQ(accepted.corner_ids.size(), c.accepted) << c.name;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const int id = accepted.corner_ids[i];
            const Eigen::Vector2f truth = trueTags()[std::size_t(id / 4)].corners[std::size_t(id % 4)];
            EXPECT_LT((accepted.corners[i] - truth.cast<double>()).norm(), 0.2) << c.name << ", corner " << id;
        }
        if (!c.crossingSquares) EXPECT_EQ(rejected.corner_ids, (std::vector<int>{0, 1})) << c.name;
    }
}

} // namespace

namespace {

// The tag library crashes on images of fewer than three rows; such an image
// simply shows no tag.
TEST(TagDetection, ImagesTooSmallForATagGiveNothing) {
    for (const auto &[width, height] : std::vector<std::pair<int, int>>{
             {1, 1}, {2, 2}, {3, 3}, {64, 1}, {64, 2}, {1, 64}, {2, 64}, {200, 3}, {16, 16}}) {
        auto image = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(width, height);
        std::fill(image->pixels.begin(), image->pixels.end(), std::uint16_t(0x8000));
        DetectedCorners accepted, rejected;
        calibcore::TagCornerDetector::create(36)->detect(image, accepted, rejected);
        EXPECT_TRUE(accepted.corner_ids.empty()) << width << "x" << height;
        EXPECT_TRUE(rejected.corner_ids.empty()) << width << "x" << height;
    }
}

} // namespace
