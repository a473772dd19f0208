/*
 * Checks the pictures that the visualization helper composes from frame sets, stereo pairs, depth
 * maps and colour with depth. A test makes a helper from a size and parameters, passes in mostly
 * flat images, and compares the record's size, view rectangles and a few pixels; with flat values
 * one pixel is enough to recognise a view. FrameSetView prepares frame sets, and its builder's
 * build is called before the set is handed to the helper. Further tests cover error texts, a
 * warning and the render target.
 */
#include "api/inputs/visualization_helper.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "tracker/frame/frame_fixtures.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

using Rects = std::vector<cv::Rect>;

std::shared_ptr<util::Bitmap> filled(int width, int height, int type, const cv::Scalar &value) {
    return test::bitmapOf(cv::Mat(height, width, type, value));
}

// Takes x before y and swaps them, since cv::Mat::at wants the row first. The image must be
// CV_8UC3.
cv::Vec3b pixelAt(const cv::Mat &image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

struct FrameSetView {
    test::SetBuilder builder;

    // Copies the bitmap's size onto the frame, so bitmap must not be null. The frame is returned
    // by reference so that a caller can set more on it, such as the depth scale.
    tracker::Frame &add(std::shared_ptr<util::Bitmap> bitmap, bool isDepth = false) {
        tracker::Frame &frame = builder.add(bitmap, isDepth);
        frame.setWidth(bitmap->getWidth());
        frame.setHeight(bitmap->getHeight());
        return frame;
    }
};

TEST(VisualizationHelper, FrameSetTilesOnAGridWithOneRectanglePerView) {
    odometry::Parameters parameters;
    // The helper is made with size 0 x 0, yet the canvas below is 1280 x 480: for frame sets the
    // size comes from the frames.
    auto helper = api::VisualizationHelper::create(0, 0, parameters);
    FrameSetView two;
    two.add(filled(640, 480, CV_8UC1, cv::Scalar(10)));
    two.add(filled(640, 480, CV_8UC1, cv::Scalar(20)));
    two.builder.build();
    auto record = helper->visualizeFrameSet(two.builder.set);
    EXPECT_EQ(record->image.size(), cv::Size(1280, 480));
    EXPECT_EQ(record->image.type(), CV_8UC3);
    EXPECT_EQ(record->viewRects, (Rects{{0, 0, 640, 480}, {640, 0, 640, 480}}));
    // Column 700 lies in the second tile, which starts at 640; its grey 20 is repeated in the
    // three channels.
    EXPECT_EQ(pixelAt(record->image, 700, 10), cv::Vec3b(20, 20, 20));

    FrameSetView three;
    for (int value : {10, 20, 30}) three.add(filled(640, 480, CV_8UC1, cv::Scalar(value)));
    three.builder.build();
    record = helper->visualizeFrameSet(three.builder.set);
    // Three views take a grid of two columns and two rows: 2 * 640 by 2 * 480.
    EXPECT_EQ(record->image.size(), cv::Size(1280, 960));
    EXPECT_EQ(record->viewRects.back(), cv::Rect(0, 480, 640, 480));
    EXPECT_EQ(pixelAt(record->image, 10, 500), cv::Vec3b(30, 30, 30));
    EXPECT_EQ(pixelAt(record->image, 700, 500), cv::Vec3b(0, 0, 0)) << "the fourth cell stays black";
}

TEST(VisualizationHelper, FrameSetDropsAlphaAndShowsDepthInGreyUpToFourMetres) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(0, 0, parameters);
    FrameSetView view;
    view.add(filled(4, 2, CV_8UC4, cv::Scalar(1, 2, 3, 200)));
    // At 0.001 m per unit, 1000 is 1 m and a quarter of the 4 m range: 255 / 4 = 63.75, shown as
    // 64. 4000 units reach white exactly, and 60000 units, or 60 m, are held at white instead of
    // wrapping.
    cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(1000));
    depth.at<std::uint16_t>(0, 1) = 4000;
    depth.at<std::uint16_t>(0, 2) = 60000;
    view.add(test::bitmapOf(depth), true).setDepthScale(0.001);
    view.builder.build();
    auto record = helper->visualizeFrameSet(view.builder.set);
    EXPECT_EQ(pixelAt(record->image, 0, 0), cv::Vec3b(1, 2, 3));
    // The depth view starts at x = 4, so x = 4, 5 and 6 are depth columns 0, 1 and 2.
    EXPECT_EQ(pixelAt(record->image, 4, 0), cv::Vec3b(64, 64, 64));
    EXPECT_EQ(pixelAt(record->image, 5, 0), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(pixelAt(record->image, 6, 0), cv::Vec3b(255, 255, 255));
}

TEST(VisualizationHelper, RecordsDoNotChangeWithLaterViews) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(4, 2, parameters);
    FrameSetView view;
    view.add(filled(4, 2, CV_8UC3, cv::Scalar(5, 5, 5)));
    view.add(filled(4, 2, CV_8UC3, cv::Scalar(6, 6, 6)));
    view.builder.build();
    // This record is kept while the next view is composed. If its image shared the helper's
    // memory, the pixel read below would be 9 and not 5.
    auto first = helper->visualizeFrameSet(view.builder.set);
    // Same canvas size and type: this pair is composed in the helper's memory.
    auto second = helper->visualizeStereoFrames(filled(4, 2, CV_8UC3, cv::Scalar(9, 9, 9)),
                                                filled(4, 2, CV_8UC3, cv::Scalar(9, 9, 9)));
    EXPECT_EQ(pixelAt(first->image, 0, 0), cv::Vec3b(5, 5, 5));
    EXPECT_EQ(pixelAt(second->image, 0, 0), cv::Vec3b(9, 9, 9));
}

// Rectangles are listed by view, not by position: the first belongs to the first image wherever it
// is placed, and firstAt is that image's top-left corner.
TEST(VisualizationHelper, StereoLayoutsPlaceTheViews) {
    struct Case {
        int layout;
        cv::Size size;
        Rects rects;
        cv::Point firstAt;
    };
    // The first image goes left for layout 0, below for 1, right for 2 and on top for 3. The value
    // -1 gives the same result as 3.
    const std::vector<Case> cases{
        {0, {8, 2}, {{0, 0, 4, 2}, {4, 0, 4, 2}}, {0, 0}},  {1, {4, 4}, {{0, 2, 4, 2}, {0, 0, 4, 2}}, {0, 2}},
        {2, {8, 2}, {{4, 0, 4, 2}, {0, 0, 4, 2}}, {4, 0}},  {3, {4, 4}, {{0, 0, 4, 2}, {0, 2, 4, 2}}, {0, 0}},
        {-1, {4, 4}, {{0, 0, 4, 2}, {0, 2, 4, 2}}, {0, 0}},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        // Has to be set before create, because the helper works on its own copy.
        parameters.core.visualizationMode = c.layout;
        auto helper = api::VisualizationHelper::create(4, 2, parameters);
        auto record = helper->visualizeStereoFrames(filled(4, 2, CV_8UC3, cv::Scalar(1, 1, 1)),
                                                    filled(4, 2, CV_8UC3, cv::Scalar(2, 2, 2)));
        EXPECT_EQ(record->image.size(), c.size) << c.layout;
        EXPECT_EQ(record->viewRects, c.rects) << c.layout;
        EXPECT_EQ(pixelAt(record->image, c.firstAt.x, c.firstAt.y), cv::Vec3b(1, 1, 1)) << c.layout;
    }
}

TEST(VisualizationHelper, LargeDepthIsCroppedWithOneWarning) {
    odometry::Parameters parameters;
    // With stereo off the canvas is the single 320 x 200 depth view.
    parameters.tracker.useStereo = false;
    auto helper = api::VisualizationHelper::create(320, 200, parameters);
    cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(0));
    // Only the top-left 320 x 200 block is at 4 m and thus white; the rest is zero. A crop taken
    // elsewhere, or a scaled-down image, would bring in darker pixels.
    depth(cv::Rect(0, 0, 320, 200)).setTo(4000);
    // Both calls run while stderr is captured, and the text is compared whole, so a second warning
    // from the same helper would fail the test.
    testing::internal::CaptureStderr();
    auto record = helper->visualizeDepth(depth, 0.001, true, nullptr, nullptr);
    helper->visualizeDepth(depth, 0.001, true, nullptr, nullptr);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Orvanta WARN: NOTE: depth image is cropped in visualization\n");
    ASSERT_EQ(record->image.size(), cv::Size(320, 200));
    // countNonZero takes one channel, so reshape lays the channels out as extra columns. The
    // comparison gives a mask of the values that are not white.
    EXPECT_EQ(cv::countNonZero(record->image.reshape(1) != 255), 0) << "only the white top-left part is shown";
    EXPECT_EQ(record->viewRects, (Rects{{0, 0, 320, 200}}));
}

TEST(VisualizationHelper, DepthWithSlamShowsTheGreyPairBelow) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    auto helper = api::VisualizationHelper::create(4, 2, parameters);
    const cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(1000));
    auto first = filled(4, 2, CV_8UC1, cv::Scalar(7));
    auto second = filled(4, 2, CV_8UC1, cv::Scalar(8));
    // The grey images go in as raw pointers; first and second keep them alive during the call.
    auto record = helper->visualizeDepth(depth, 0.001, true, first.get(), second.get());
    ASSERT_EQ(record->image.size(), cv::Size(8, 4));
    // Four cells of 4 x 2 in the order depth, empty, first grey, second grey.
    EXPECT_EQ(record->viewRects, (Rects{{0, 0, 4, 2}, {4, 0, 4, 2}, {0, 2, 4, 2}, {4, 2, 4, 2}}));
    EXPECT_EQ(pixelAt(record->image, 0, 0), cv::Vec3b(64, 64, 64));
    // The cell beside the depth view has a rectangle but no picture, so it stays black.
    EXPECT_EQ(pixelAt(record->image, 5, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(pixelAt(record->image, 0, 3), cv::Vec3b(7, 7, 7));
    EXPECT_EQ(pixelAt(record->image, 5, 3), cv::Vec3b(8, 8, 8));
}

TEST(VisualizationHelper, RgbdViewsColourBesideDepth) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(4, 2, parameters);
    const cv::Mat color(2, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(2000));
    auto aligned = helper->visualizeRgbd(color, depth, 0.001, true);
    // Aligned depth gets an empty second rectangle, although its picture is still drawn in the
    // right half, as the pixel at column 4 shows.
    EXPECT_EQ(aligned->viewRects, (Rects{{0, 0, 4, 2}, {0, 0, 0, 0}}));
    ASSERT_EQ(aligned->image.size(), cv::Size(8, 2));
    EXPECT_EQ(aligned->image.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 255));
    // 2000 units are 2 m, half the range: 127.5, shown as 128. Unlike the three-channel records
    // above, this one has an opaque fourth channel.
    EXPECT_EQ(aligned->image.at<cv::Vec4b>(0, 4), cv::Vec4b(128, 128, 128, 255));

    // A smaller depth image sits top-left on black.
    auto unaligned = helper->visualizeRgbd(color, cv::Mat(1, 2, CV_16UC1, cv::Scalar(2000)), 0.001, false);
    // Unaligned depth does get a rectangle, and it spans the whole 4 x 2 cell, not just the 2 x 1
    // image inside it.
    EXPECT_EQ(unaligned->viewRects[1], cv::Rect(4, 0, 4, 2));
    EXPECT_EQ(unaligned->image.at<cv::Vec4b>(0, 5), cv::Vec4b(128, 128, 128, 255));
    // Row 1 lies below the one-row depth image, so this is the background: black but opaque.
    EXPECT_EQ(unaligned->image.at<cv::Vec4b>(1, 4), cv::Vec4b(0, 0, 0, 255));
}

TEST(VisualizationHelper, RgbdNeedsStereoAndBothImages) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(4, 2, parameters);
    const cv::Mat image(2, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    // A default cv::Mat stands for the absent image: colour here, depth in the next call.
    EXPECT_EQ(errorOf([&] { helper->visualizeRgbd(cv::Mat(), image, 1, true); }), "Orvanta error: x:190");
    EXPECT_EQ(errorOf([&] { helper->visualizeRgbd(image, cv::Mat(), 1, true); }), "Orvanta error: x:191");
    // The helper copies the parameters it reads when it is made.
    parameters.tracker.useStereo = false;
    auto mono = api::VisualizationHelper::create(4, 2, parameters);
    // Both images are present this time, so the refusal comes from the stereo setting alone.
    EXPECT_EQ(errorOf([&] { mono->visualizeRgbd(image, image, 1, true); }), "Orvanta error: x:189");
}

TEST(VisualizationHelper, RenderTargetFollowsTheFirstView) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(640, 480, parameters);
    // Before the first view the helper refuses to make a target, so callers must visualize
    // something first.
    EXPECT_EQ(errorOf([&] { helper->createRenderTarget(); }),
              "Orvanta error: The VIDEO visualization render target must not be created before first output from "
              "VIO API.");
    auto record = helper->visualizeFrame(filled(640, 480, CV_8UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(record->viewRects, (Rects{{0, 0, 640, 480}}));
    auto target = helper->createRenderTarget();
    EXPECT_EQ(target->getWidth(), 640);
    EXPECT_EQ(target->getHeight(), 480);
    // The target has four channels even though the view was made from a three-channel image.
    EXPECT_EQ(target->getChannelCount(), 4);
    EXPECT_EQ(target->getDataType(), util::Bitmap::DataType::UINT8);
}

} // namespace
