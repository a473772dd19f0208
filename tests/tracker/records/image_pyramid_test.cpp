#include "tracker/records/image_pyramid.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tracker::ImagePyramid;

TEST(ImagePyramid, LevelsInterleaveImagesAndDerivatives) {
    odometry::ParametersTracker parameters;
    parameters.opticalFlowLevels = 2;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::texturedImage(160, 120);
    auto pyramid = factory->build(image);
    const std::vector<cv::Mat> &levels = pyramid->levels();
    ASSERT_EQ(levels.size(), 6u);
    for (int level = 0; level <= 2; ++level) {
        const cv::Mat &levelImage = levels[2 * level];
        const cv::Mat &derivatives = levels[2 * level + 1];
        EXPECT_EQ(levelImage.cols, 160 >> level);
        EXPECT_EQ(levelImage.rows, 120 >> level);
        EXPECT_EQ(levelImage.type(), CV_8UC1);
        EXPECT_EQ(derivatives.type(), CV_16SC2);
        EXPECT_EQ(derivatives.size(), levelImage.size());
    }
    EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
}

TEST(ImagePyramid, ReleasedPyramidIsReusedBeforeThePoolGrows) {
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::texturedImage(64, 48);
    std::vector<std::shared_ptr<ImagePyramid>> held;
    for (int i = 0; i < 5; ++i) held.push_back(factory->build(image));
    ImagePyramid *released = held[2].get();
    held[2].reset();
    EXPECT_EQ(factory->build(image).get(), released);
}

TEST(ImagePyramid, PoolStopsAtOneHundredHeldPyramids) {
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::texturedImage(32, 24);
    std::vector<std::shared_ptr<ImagePyramid>> held;
    for (int i = 0; i < 100; ++i) held.push_back(factory->build(image));
    EXPECT_EQ(errorOf([&] { factory->build(image); }),
              "Orvanta error: Allocator `CPU image pyramid` reached max capacity: 100.");
    held.pop_back();
    EXPECT_TRUE(factory->build(image));
}

} // namespace

namespace {

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

TEST(ImagePyramid, FrameBuildsItsPyramidOnceFromItsBitmap) {
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    test::TestFrame frame(64, 48);
    EXPECT_EQ(errorOf([&] { frame.buildPyramid(*factory); }),
              "Orvanta error: Cannot build an image pyramid for a frame without an image.");
    cv::Mat image = test::texturedImage(64, 48, 2);
    frame.bitmap = bitmapOf(image);
    frame.buildPyramid(*factory);
    ASSERT_TRUE(frame.pyramid);
    EXPECT_EQ(cv::norm(frame.pyramid->levels()[0], image, cv::NORM_INF), 0.0);
    ImagePyramid *first = frame.pyramid.get();
    frame.bitmap = bitmapOf(test::texturedImage(64, 48, 3));
    frame.buildPyramid(*factory);
    EXPECT_EQ(frame.pyramid.get(), first);
    EXPECT_EQ(cv::norm(frame.pyramid->levels()[0], image, cv::NORM_INF), 0.0);
}

} // namespace
