/*
 * Checks how mask settings become pixel rectangles for each camera, and how those rectangles
 * change the status of tracked features. The fixture offers a 640 x 480 and a 320 x 240 frame, so
 * the same fractions give different pixels per camera. Settings stay in the fixture's parameters
 * for the length of a test, so a later build sees what an earlier step stored. The tests of
 * applyTrackerMasks carry one TrackerMasks from call to call, and its built flag decides whether
 * the rectangles are made again.
 */
#include "tracker/detect/tracker_masks.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tracker::Feature;
using tracker::MaskRect;
using tracker::TrackerMasks;

} // namespace

namespace tracker {
// The operators stand in the namespace of MaskRect so that argument-dependent lookup finds them
// from inside std::vector's comparison and GoogleTest's templates.
bool operator==(const MaskRect &a, const MaskRect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom &&
           a.frameIndex == b.frameIndex;
}
// GoogleTest prints a rectangle through this when a comparison fails, for example [0,0,320,480
// #0].
std::ostream &operator<<(std::ostream &out, const MaskRect &r) {
    return out << "[" << r.left << "," << r.top << "," << r.right << "," << r.bottom << " #" << r.frameIndex << "]";
}
} // namespace tracker

namespace {

// Both views start as TRACKED, which shows up as 1 in the status arrays compared below; a masked
// view shows up as 9.
Feature stereoFeature(float x0, float y0, float x1, float y1) {
    Feature feature;
    feature.id = 1;
    feature.frameIndex = {0, 1};
    feature.status = {Feature::TRACKED, Feature::TRACKED};
    feature.point = {Feature::Point{x0, y0}, Feature::Point{x1, y1}};
    return feature;
}

struct MaskFixture : ::testing::Test {
    odometry::Parameters parameters;
    test::TestFrame first{640, 480, 0}, second{320, 240, 1};
    // Points at the two members above, with the position in the vector equal to the frame's index.
    // A test may put a null pointer in a slot to stand for a camera without a frame.
    std::vector<const tracker::Frame *> frames{&first, &second};

    // Only the text is replaced; a numeric rectangle list set earlier in the test stays in force.
    std::vector<MaskRect> build(const std::string &text) {
        parameters.tracker.trackerMaskText = text;
        return tracker::buildTrackerMasks(frames, parameters);
    }
};

TEST_F(MaskFixture, TextToPixelRectangles) {
    struct Case {
        std::string text;
        std::vector<MaskRect> expected;
    };
    // Four numbers make one rectangle as left, top, right and bottom fractions of the frame, and a
    // leftover number is dropped. An underscore starts the next camera's part, an empty part gives
    // that camera nothing, and text without an underscore serves both cameras. For camera 1,
    // 0.1,0.1,0.2,0.2 becomes 32, 24, 64, 48.
    std::vector<Case> cases{
        {"0,0,0.5,1", {{0, 0, 320, 480, 0}, {0, 0, 160, 240, 1}}},
        {"0,0,0.5,1_0.5,0,1,1", {{0, 0, 320, 480, 0}, {160, 0, 320, 240, 1}}},
        {"0,0,0.5,1,0.2", {{0, 0, 320, 480, 0}, {0, 0, 160, 240, 1}}},
        {"0,0,1,1_", {{0, 0, 640, 480, 0}}},
        {"_0.1,0.1,0.2,0.2", {{32, 24, 64, 48, 1}}},
        {"0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8",
         {{64, 96, 192, 192, 0}, {320, 288, 448, 384, 0}, {32, 48, 96, 96, 1}, {160, 144, 224, 192, 1}}},
        {"0.001,0.999,0.0015,1", {{0, 479, 0, 480, 0}, {0, 239, 0, 240, 1}}}, // truncated
        {"0,0,1,1_0,0,1,1_0,0,1,1", {{0, 0, 640, 480, 0}, {0, 0, 320, 240, 1}}}, // third part: no frame
    };
    for (const Case &c : cases) EXPECT_EQ(build(c.text), c.expected) << c.text;
}

TEST_F(MaskFixture, NumericListAppliesToEveryCameraWhenTextIsEmpty) {
    EXPECT_TRUE(build("").empty()); // default list: one value
    parameters.tracker.trackerMaskRectangles = {0.5, 0.5};
    EXPECT_TRUE(build("").empty()); // fewer than four values
    parameters.tracker.trackerMaskRectangles = {0.5, 0.5, 1.0, 1.0, 0.25};
    // The fifth value starts no second rectangle, as four are needed.
    EXPECT_EQ(build(""), (std::vector<MaskRect>{{320, 240, 640, 480, 0}, {160, 120, 320, 240, 1}}));
    // The numeric list is still set here, and the text takes its place instead of adding to it.
    EXPECT_EQ(build("0,0,0.1,0.1"), (std::vector<MaskRect>{{0, 0, 64, 48, 0}, {0, 0, 32, 24, 1}}));
}

TEST_F(MaskFixture, BadNumbersAreRefused) {
    // An empty entry, a word and an overflowing number fail while being parsed, with standard
    // exception types. The values nan and 1e7 do parse, and are refused afterwards with the
    // project's own message.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { build("0,,0.5,1"); }), "invalid stod argument");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { build("0,0,half,1"); }), "invalid stod argument");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { build("0,0,1e999,1"); }), "stod argument out of range");
    EXPECT_EQ(errorOf([&] { build("0,0,nan,1"); }),
              "Orvanta error: Got non-finite floating point input `nan` (tracker mask).");
    EXPECT_EQ(errorOf([&] { build("0,0,1e7,1"); }),
              "Orvanta error: Got unexpectedly large floating point input `10000000.000000` (tracker mask).");
}

TEST_F(MaskFixture, MissingFrameWarnsAndGetsNoRectangles) {
    // One absent frame must not stop the others: camera 1 still gets its rectangle, and the
    // warning names camera 0 alone.
    frames[0] = nullptr;
    testing::internal::CaptureStderr();
    std::vector<MaskRect> rectangles = build("0,0,0.5,1");
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rectangles, (std::vector<MaskRect>{{0, 0, 160, 240, 1}}));
    EXPECT_EQ(warnings, "Orvanta WARN: Failed to set tracker masks for camera 0.\n");
}

TEST_F(MaskFixture, ViewsInsideGetMasked) {
    parameters.tracker.trackerMaskText = "0,0,0.5,1";
    TrackerMasks masks;
    std::vector<Feature> features{
        stereoFeature(320.9f, 10.0f, 200.0f, 10.0f), // first view on the inclusive border
        stereoFeature(321.0f, 10.0f, 100.0f, 10.0f), // only the second view inside
        stereoFeature(400.0f, 10.0f, 300.0f, 10.0f), // neither
    };
    Feature single;
    single.frameIndex[0] = 0;
    single.status[0] = Feature::TRACKED;
    single.point[0] = {12.0f, 470.0f};
    features.push_back(single);

    // The right borders are 320 and 160. A point at 320.9 still counts as inside while 321.0 does
    // not, so the border reaches up to the next whole pixel. Masking the first view masks the
    // whole feature, even a second view at 200 that is outside.
    tracker::applyTrackerMasks(frames, features, masks, parameters);
    EXPECT_TRUE(masks.built);
    EXPECT_EQ(features[0].status, (std::array<std::int32_t, 2>{9, 9}));
    EXPECT_EQ(features[1].status, (std::array<std::int32_t, 2>{1, 9})); // keeps its first view
    EXPECT_EQ(features[2].status, (std::array<std::int32_t, 2>{1, 1}));
    EXPECT_EQ(features[3].status, (std::array<std::int32_t, 2>{9, 9}));

    // With single views not kept, losing the second view takes the first with it; the same points
    // gave 1 and 9 above.
    parameters.tracker.keepSingleViewFeatures = false;
    std::vector<Feature> second{stereoFeature(321.0f, 10.0f, 100.0f, 10.0f)};
    tracker::applyTrackerMasks(frames, second, masks, parameters);
    EXPECT_EQ(second[0].status, (std::array<std::int32_t, 2>{9, 9}));
}

TEST_F(MaskFixture, RectanglesAreBuiltOnceUntilTheFlagIsCleared) {
    parameters.tracker.trackerMaskText = "0,0,0.5,1";
    TrackerMasks masks;
    std::vector<Feature> features;
    // Even an empty feature list builds the rectangles, so the text set next has no effect yet.
    tracker::applyTrackerMasks(frames, features, masks, parameters);
    parameters.tracker.trackerMaskText = "0.5,0,1,1";
    std::vector<Feature> left{stereoFeature(10.0f, 10.0f, 10.0f, 10.0f)};
    tracker::applyTrackerMasks(frames, left, masks, parameters);
    EXPECT_EQ(left[0].status[0], Feature::MASKED);
    // Clearing the flag brings in the new text. Its rectangle starts at 0.5 * 640 = 320, so the
    // point at 10 is no longer covered.
    masks.built = false;
    std::vector<Feature> leftAgain{stereoFeature(10.0f, 10.0f, 10.0f, 10.0f)};
    tracker::applyTrackerMasks(frames, leftAgain, masks, parameters);
    EXPECT_EQ(leftAgain[0].status[0], Feature::TRACKED);
}

TEST_F(MaskFixture, PointsFarOffTheImageAreNeverInside) {
    // Scaled by 640 the fractions reach 640 million pixels either way, which still fits a 32-bit
    // integer.
    parameters.tracker.trackerMaskRectangles = {-1e6, -1e6, 1e6, 1e6};
    parameters.tracker.trackerMaskText = "";
    TrackerMasks masks;
    std::vector<Feature> features{stereoFeature(1e30f, 0.0f, 5.0f, 5.0f), stereoFeature(NAN, 0.0f, 5.0f, 5.0f),
                                  stereoFeature(-3e9f, 0.0f, 5.0f, 5.0f)};
    tracker::applyTrackerMasks(frames, features, masks, parameters);
    // The second views at 5, 5 are masked, which proves the rectangles are in use. The first
    // views, 1e30, NaN and -3e9, do not fit a 32-bit integer, and converting such values to one is
    // undefined in C++.
    for (const Feature &feature : features) EXPECT_EQ(feature.status, (std::array<std::int32_t, 2>{1, 9}));
}

} // namespace
