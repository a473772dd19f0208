// The image and RGB-D inputs on both of their roads: the default copy road
// and the direct road (`directFrameInput`). Whichever road a frame takes, the
// odometry must get the caller's pixels, depth and colour order, after the
// same checks in the same order.

#include "frame_session.h"
#include "support/exception_message.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using frames_test::FrameSession;
using frames_test::HEIGHT;
using frames_test::WIDTH;
using testing::_;

constexpr orvanta::ColorFormat BGR = orvanta::ColorFormat::BGR;
constexpr orvanta::ColorFormat GRAY16 = orvanta::ColorFormat::GRAY16;

// The tests tell the roads apart in a finished set by `set.images`: its entries are null on the
// copy road and filled on the direct road.
enum class Road { COPY, DIRECT };

std::string nameOf(Road road) { return road == Road::COPY ? "copy road" : "direct road"; }

// Colour copies kept, and the road chosen.
std::function<void(api::InternalAPI::DebugParameters &)> onRoad(Road road, bool recording = false) {
    // Captures by value, because the returned function runs after onRoad has ended and references
    // to its parameters would dangle.
    return [=](api::InternalAPI::DebugParameters &d) {
        d.parameters.tracker.directFrameInput = road == Road::DIRECT;
        d.parameters.slam.mapperEnabled = true;
        if (recording) frames_test::recording(d);
    };
}

// Depth that changes along x, so that a transposed or shifted copy shows.
cv::Mat depthImage() {
    cv::Mat depth(HEIGHT, WIDTH, CV_16UC1);
    // Column 0 holds 1000 and column 5 holds 1005, the same in each row. With the scale of 0.001
    // used by the tests these stand for depths of 1.0 and 1.005.
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(1000 + x);
    return depth;
}

// Writes to a new matrix, so the caller's BGR pixels stay as they were passed to the session.
cv::Mat rgbOf(const cv::Mat &bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

bool samePixels(const cv::Mat &a, const cv::Mat &b) {
    // Size and type are compared first because cv::norm throws on matrices that differ in either.
    // NORM_INF gives the largest absolute difference, so 0 means that no channel of any pixel
    // differs.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The colour copy kept of frame `index`: the tracker image's attachment on
// the direct road, the frame's colour bitmap on the copy road.
std::shared_ptr<util::Bitmap> colourCopyOf(const tracker::FrameSet &set, std::size_t index) {
    // The entry exists on both roads, so a null test is enough to choose. The result may be null
    // when no colour copy was kept, which callers check before reading pixels.
    if (set.images[index]) return set.images[index]->getAttachment();
    return set.frames[index]->colorBitmap;
}

// The set's depth frame, wherever its road puts it.
std::shared_ptr<tracker::DepthFrame> depthFrameOf(const tracker::FrameSet &set) {
    // On the direct road the depth hangs on the first image, while on the copy road it sits on one
    // of the frames, so those are searched. Null means that the set has no depth frame.
    if (set.images[0]) return set.images[0]->getDepthFrame();
    for (const auto &frame : set.frames)
        if (frame->depthFrame) return frame->depthFrame;
    return nullptr;
}

// Sends the same colour and depth buffers through each road, aligned and unaligned, and compares
// what arrives in the frame set. Pixels, scale, time and number must agree across the roads, and
// only the way the set stores its images and its depth alignment is checked per road.
TEST(FrameRoads, RgbdInputsReachTheOdometryAlikeOnBothRoads) {
    struct Case {
        Road road;
        bool aligned;
    };
    const std::vector<Case> cases{{Road::COPY, true}, {Road::COPY, false}, {Road::DIRECT, true}, {Road::DIRECT, false}};
    for (const Case &c : cases) {
        const std::string label = nameOf(c.road) + (c.aligned ? ", aligned" : ", unaligned");
        FrameSession s(onRoad(c.road, true));
        cv::Mat color = frames_test::gradient(CV_8UC3);
        cv::Mat depth = depthImage();
        // Recording is on, and the expected pointers are the caller's own buffers, so the recorder
        // must be handed the original BGR pixels and not the converted copy.
        EXPECT_CALL(s.recorder(), recordRGBDFrame(2.0, WIDTH, HEIGHT, WIDTH, HEIGHT, color.data, depth.data, BGR,
                                                  GRAY16, 0.001, 30.0, c.aligned));
        if (c.aligned)
            s.session->addAlignedRGBDFrame(2.0, WIDTH, HEIGHT, WIDTH, HEIGHT, color.data, depth.data, BGR, GRAY16,
                                           0.001, 7);
        else
            s.session->addUnalignedRGBDFrame(2.0, WIDTH, HEIGHT, WIDTH, HEIGHT, color.data, depth.data, BGR, GRAY16,
                                             0.001, 7);
        // ASSERT is used where later lines would index or dereference the value, as it leaves the
        // test at once. EXPECT lets the remaining checks run.
        ASSERT_EQ(s.sets.size(), 1u) << label;
        const tracker::FrameSet &set = *s.sets[0];
        EXPECT_DOUBLE_EQ(set.time, 2.0) << label;
        EXPECT_EQ(set.number, 7) << label;
        ASSERT_EQ(set.frames.size(), 2u) << label;

        const std::shared_ptr<tracker::DepthFrame> depthFrame = depthFrameOf(set);
        ASSERT_TRUE(depthFrame && depthFrame->hasDepthBitmap()) << label;
        const cv::Mat &readDepth = depthFrame->getDepthBitmap()->getMat();
        EXPECT_TRUE(samePixels(readDepth, depth)) << label;
        EXPECT_DOUBLE_EQ(depthFrame->getDepthScale(), 0.001) << label;

        const std::shared_ptr<util::Bitmap> colourCopy = colourCopyOf(set, 0);
        ASSERT_TRUE(colourCopy) << label;
        EXPECT_TRUE(samePixels(colourCopy->getMat(), rgbOf(color))) << label << ": BGR kept in RGB order";

        if (c.road == Road::COPY) {
            EXPECT_FALSE(set.images[0]) << label;
            // The copy road states the alignment through the set's depth pair, and exactly one of
            // the two kinds may be present.
            EXPECT_EQ(set.hasAlignedDepthPair(), c.aligned) << label;
            EXPECT_EQ(set.hasUnalignedDepthPair(), !c.aligned) << label;
        } else {
            ASSERT_TRUE(set.images[0] && set.images[1]) << label;
            // The direct road has the alignment in the cameras: aligned depth shares the camera
            // object of the colour image, which is compared by identity.
            EXPECT_EQ(set.images[0]->getDepthCamera() == set.images[0]->getCamera(), c.aligned)
                << label << ": unaligned depth has a camera of its own";
        }
    }
}

// Shows how far a bad input gets before it is refused. A negative frame number or a bad scale
// stops before recording, with the counter still 0. A wrong depth format is found later, when the
// frame has been recorded and counted as 1. In each case no set reaches the odometry.
TEST(FrameRoads, RgbdInputChecksComeInTheSameOrderOnBothRoads) {
    struct Case {
        const char *what;
        int frameNumber;
        double depthScale;
        orvanta::ColorFormat depthFormat;
        bool recorded;
        std::string message;
    };
    const std::vector<Case> cases{
        {"negative frame number", -1, 0.001, GRAY16, false,
         "Orvanta error: addAlignedRGBDFrame: `frameNumber` must be 0 or more, got -1."},
        {"infinite depth scale", 0, 1e30, GRAY16, false, "addFrame* depthScale"},
        // The depth format is checked after recording, before the road is chosen.
        {"colour as depth", 0, 0.001, orvanta::ColorFormat::RGB, true, "Orvanta error: Unsupported depth format 2"},
    };
    for (Road road : {Road::COPY, Road::DIRECT}) {
        for (const Case &c : cases) {
            const std::string label = nameOf(road) + ", " + c.what;
            // The strict recorder fails the test on a record call not expected.
            FrameSession s(onRoad(road, true));
            cv::Mat color = frames_test::gradient(CV_8UC3);
            cv::Mat depth = depthImage();
            if (c.recorded) EXPECT_CALL(s.recorder(), recordRGBDFrame(_, _, _, _, _, _, _, _, _, _, _, _));
            const std::string error = errorOf([&] {
                s.session->addRGBDFrame(1.0, WIDTH, HEIGHT, color.data, depth.data, BGR, c.depthFormat, c.depthScale,
                                        c.frameNumber);
            });
            // A substring is enough here, since the scale case lists just a part of its message.
            // The frame number case names addAlignedRGBDFrame although the test calls
            // addRGBDFrame.
            EXPECT_THAT(error, testing::HasSubstr(c.message)) << label;
            EXPECT_EQ(s.session->inputFrameCounter, c.recorded ? 1u : 0u) << label;
            EXPECT_TRUE(s.sets.empty()) << label;
            // Checks the expected record call within this case, rather than leaving it until the
            // mock is destroyed.
            testing::Mock::VerifyAndClearExpectations(&s.recorder());
        }
    }
}

TEST(FrameRoads, StereoPairsKeepLeftAndRightApartOnBothRoads) {
    for (Road road : {Road::COPY, Road::DIRECT}) {
        FrameSession s(onRoad(road));
        // Switched on before the frame is added, as the set built from that frame is expected to
        // carry the visualization.
        s.session->setVisualizationEnabled(true);
        cv::Mat left = frames_test::gradient(CV_8UC3);
        cv::Mat right;
        // Flip code 1 mirrors the image left to right, which gives the second camera a picture of
        // its own to compare with.
        cv::flip(left, right, 1);
        s.session->addStereoFrame(3.0, WIDTH, HEIGHT, left.data, right.data, BGR, 4);
        ASSERT_EQ(s.sets.size(), 1u) << nameOf(road);
        const tracker::FrameSet &set = *s.sets[0];
        EXPECT_EQ(set.number, 4) << nameOf(road);
        ASSERT_EQ(set.frames.size(), 2u) << nameOf(road);
        EXPECT_EQ(set.images[0] != nullptr, road == Road::DIRECT) << nameOf(road);
        const std::shared_ptr<util::Bitmap> leftCopy = colourCopyOf(set, 0);
        const std::shared_ptr<util::Bitmap> rightCopy = colourCopyOf(set, 1);
        ASSERT_TRUE(leftCopy && rightCopy) << nameOf(road);
        EXPECT_TRUE(samePixels(leftCopy->getMat(), rgbOf(left))) << nameOf(road);
        EXPECT_TRUE(samePixels(rightCopy->getMat(), rgbOf(right))) << nameOf(road);
        ASSERT_TRUE(set.visualization) << nameOf(road);
        // The picture is twice as wide as one input and equally high, which fits the two views
        // side by side.
        EXPECT_EQ(set.visualization->image.size(), cv::Size(2 * WIDTH, HEIGHT)) << nameOf(road);
    }
}

// Features and depth are passed in each case, and the colour images matter only with SLAM on.
// Without it the set still holds pre-tracked images with depth, but no bitmap and no colour
// copies, even when two pictures were given.
TEST(FrameRoads, FeaturesWithDepthUseTheirImagesOnlyWhileSlamRuns) {
    struct Case {
        bool useSlam;
        bool secondImage;
    };
    const std::vector<Case> cases{{false, true}, {true, false}, {true, true}};
    const std::vector<orvanta::MonocularFeature> features{{1, {10, 20}}, {2, {30, 40}}};
    for (const Case &c : cases) {
        const std::string label =
            std::string(c.useSlam ? "SLAM" : "no SLAM") + (c.secondImage ? ", two images" : ", one image");
        FrameSession s([&](api::InternalAPI::DebugParameters &d) {
            d.parameters.slam.mapperEnabled = true;
            d.parameters.slam.useSlam = c.useSlam;
        });
        cv::Mat first = frames_test::gradient(CV_8UC3);
        cv::Mat second;
        cv::flip(first, second, 1);
        cv::Mat depth = depthImage();
        // The second picture is optional and passed as null when absent. The set has two images
        // even then, and the second one just lacks a colour copy.
        s.session->addFeaturesWithAlignedDepth(1.0, WIDTH, HEIGHT, features.data(), features.size(), depth.data, GRAY16,
                                               first.data, c.secondImage ? second.data : nullptr, BGR, 0.001, 0);
        ASSERT_EQ(s.sets.size(), 1u) << label;
        const tracker::FrameSet &set = *s.sets[0];
        ASSERT_TRUE(set.images[0] && set.images[1]) << label;
        EXPECT_TRUE(set.images[0]->isPreTracked()) << label;
        EXPECT_TRUE(set.images[0]->hasDepth()) << label;
        EXPECT_EQ(set.images[0]->hasBitmap(), c.useSlam) << label;
        const std::shared_ptr<util::Bitmap> firstCopy = set.images[0]->getAttachment();
        const std::shared_ptr<util::Bitmap> secondCopy = set.images[1]->getAttachment();
        if (!c.useSlam) {
            EXPECT_FALSE(firstCopy) << label;
            EXPECT_FALSE(secondCopy) << label;
            // There are no copies to compare without SLAM, and going on would fail at the
            // assertion on firstCopy.
            continue;
        }
        ASSERT_TRUE(firstCopy) << label;
        EXPECT_TRUE(samePixels(firstCopy->getMat(), rgbOf(first))) << label;
        if (!c.secondImage) {
            EXPECT_FALSE(secondCopy) << label;
            continue;
        }
        ASSERT_TRUE(secondCopy) << label;
        EXPECT_TRUE(samePixels(secondCopy->getMat(), rgbOf(second))) << label;
    }
}

} // namespace
