/*
 * Runs the image factory on small synthetic pictures and checks conversion to grey, refused input,
 * the limited buffer pool, undistortion, feature tracking and stereo depth. Tests change the
 * fixture's parameters or camera first, then call make, and create images from the factory
 * afterwards. Pixel results are read by casting the image to its CPU type.
 */
#include "frame_fixtures.h"

#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/frame/image_factory.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using tracker::Image;

namespace {

struct FactoryFixture : testing::Test {
    odometry::Parameters parameters;
    std::vector<Eigen::Matrix4d> transforms = {test::imuToCamera(Eigen::Vector3d::Zero()),
                                               test::imuToCamera(Eigen::Vector3d(0.1, 0, 0))};
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(160, 120, 100.0);
    // Declared last and so destroyed first, while the parameters and camera it was given still
    // exist.
    std::unique_ptr<Image::Factory> factory;

    std::unique_ptr<Image::Factory> &make() {
        factory = Image::Factory::create(parameters);
        return factory;
    }

    // The source bitmap is a temporary that ends with this statement, so the image must not refer
    // to its pixels. make has to run first, or factory is null.
    std::unique_ptr<Image> image(const cv::Mat &pixels) {
        return factory->createImage(*test::bitmapOf(pixels), camera, 0, transforms);
    }

    // The cast is to a reference, so an image of another kind throws std::bad_cast rather than
    // giving a null pointer.
    static const cv::Mat &matOf(Image &image) { return dynamic_cast<tracker::CpuImage &>(image).getMat(); }
};

TEST_F(FactoryFixture, GreyInputIsCopiedIntoAPooledBuffer) {
    make();
    const cv::Mat pixels = test::texturedImage(160, 120, 1);
    auto input = test::bitmapOf(pixels);
    auto image = factory->createImage(*input, camera, 4, transforms);
    EXPECT_EQ(image->cameraIndex, 4);
    EXPECT_EQ(image->width, 160u);
    EXPECT_NE(image->getBitmapPointer(), input.get());
    // The infinity norm is the largest difference of any pixel, so 0 means an exact copy.
    EXPECT_EQ(cv::norm(matOf(*image), pixels, cv::NORM_INF), 0.0);
    EXPECT_EQ(image->getCamera(), camera);
    EXPECT_TRUE(image->hasBitmap());
    EXPECT_TRUE(image->isPlainTracking());
    EXPECT_FALSE(image->isPreTracked());
}

TEST_F(FactoryFixture, RgbAndRgbaOfTheSamePixelsGiveTheSameGrey) {
    make();
    cv::Mat rgb(120, 160, CV_8UC3), rgba;
    cv::randu(rgb, 0, 255);
    // The RGBA picture is derived from the RGB one, so both must match OpenCV's own grey
    // conversion to the last bit; a swapped channel order would show up at once.
    cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
    auto fromRgb = image(rgb), fromRgba = image(rgba);
    cv::Mat expected;
    cv::cvtColor(rgb, expected, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(cv::norm(matOf(*fromRgb), expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(matOf(*fromRgba), expected, cv::NORM_INF), 0.0);
}

TEST_F(FactoryFixture, RejectedInputsLeaveTheFactoryUsable) {
    make();
    auto deep = util::Bitmap::createZeroed(160, 120, 1, util::Bitmap::DataType::UINT16);
    EXPECT_EQ(errorOf([&] { factory->createImage(*deep, camera, 0, transforms); }),
              "Orvanta error: (Legacy) Tracker does not support 16 bit images.");
    auto yuv = util::Bitmap::createZeroed(160, 120, 2, util::Bitmap::DataType::UINT8);
    EXPECT_EQ(errorOf([&] { factory->createImage(*yuv, camera, 0, transforms); }),
              "Orvanta error: Legacy tracker does not support YUV images");
    // The size 160x120 already binds here, although no image has been created successfully yet.
    EXPECT_EQ(errorOf([&] { image(cv::Mat(60, 80, CV_8U, cv::Scalar(1))); }),
              "Orvanta error: Tracker images must keep the size of the first image (160x120), got 80x60.");
    // A valid image after three refusals shows that none of them left the factory stuck.
    EXPECT_EQ(matOf(*image(cv::Mat(120, 160, CV_8U, cv::Scalar(9)))).at<std::uint8_t>(5, 5), 9);
}

TEST_F(FactoryFixture, FrameBufferPoolHoldsAHundredImages) {
    make();
    std::vector<std::unique_ptr<Image>> held;
    const cv::Mat pixels(120, 160, CV_8U, cv::Scalar(3));
    // Holding the images keeps their buffers in use. The 101st request throws, and releasing one
    // image gives back the buffer that lets the next request succeed.
    for (int i = 0; i < 100; ++i) held.push_back(image(pixels));
    EXPECT_EQ(errorOf([&] { image(pixels); }),
              "Orvanta error: Allocator `image frame buffer` reached max capacity: 100.");
    held.pop_back();
    EXPECT_TRUE(image(pixels));
}

TEST_F(FactoryFixture, DistortedCamerasAreUndistortedWhenCopiesAreEnabled) {
    // Set before make so that the factory is created with undistortion on. The result carries a
    // new camera without distortion coefficients but with the focal length still 100.
    parameters.tracker.undistortImages = true;
    tracker::Camera::Parameters distorted = test::pinholeParameters(100.0, 80.0, 60.0);
    distorted.distortionCoefficients = {-0.2, 0.05, 0.0};
    camera = tracker::Camera::create(distorted, 160, 120);
    make();
    auto result = image(test::texturedImage(160, 120, 2));
    const tracker::Camera::Parameters output = result->getCamera()->parameters();
    EXPECT_TRUE(output.distortionCoefficients.empty());
    EXPECT_DOUBLE_EQ(output.focalLengthX, 100.0);
    EXPECT_NE(result->getCamera(), camera);
}

TEST_F(FactoryFixture, TracksAShiftedImageAndDetectsFeatures) {
    make();
    auto first = image(test::denseTexture(160, 120, 7));
    auto second = image(test::denseTexture(160, 120, 7, 2.5, -1.5));
    std::vector<Image::Point> corners;
    first->detect({}, 10, corners, nullptr);
    ASSERT_GT(corners.size(), 10u);
    // The guess starts at the old corner positions, that is, with no motion, so the shift of (2.5,
    // -1.5) has to be found by the tracker.
    std::vector<Image::Point> tracked = corners;
    std::vector<int> statuses;
    second->track(*first, corners, tracked, statuses, false, -1);
    ASSERT_EQ(statuses.size(), corners.size());
    int good = 0;
    for (std::size_t i = 0; i < corners.size(); ++i)
        if (statuses[i] == 1 && std::abs(tracked[i].x - corners[i].x - 2.5f) < 0.1f &&
            std::abs(tracked[i].y - corners[i].y + 1.5f) < 0.1f)
            ++good;
    // More than 80 percent must land within 0.1 pixel on both axes; with 50 corners at least 41
    // have to. Some loss is accepted, for instance near the borders.
    EXPECT_GT(good, int(corners.size()) * 8 / 10);
    EXPECT_TRUE(second->isNewImage(*first));
    EXPECT_FALSE(image(test::denseTexture(160, 120, 7))->isNewImage(*first));
}

TEST_F(FactoryFixture, StereoImagesComputeDisparityDepthOnce) {
    parameters.tracker.depthPointCloud = true; // stereo depth on, images kept as they are
    make();
    const cv::Mat left = test::denseTexture(160, 120, 9);
    auto pair = factory->createStereoImages(*test::bitmapOf(left), *test::bitmapOf(left), camera, camera, transforms);
    EXPECT_EQ(pair.first->cameraIndex, 0);
    EXPECT_EQ(pair.second->cameraIndex, 1);
    EXPECT_FALSE(pair.first->hasDepth());
    EXPECT_EQ(pair.first->getDepthFrame(), nullptr);
    pair.first->computeStereoDepth(*pair.second);
    EXPECT_TRUE(pair.first->hasDepth());
    ASSERT_TRUE(pair.first->getDepthFrame());
    auto disparity = pair.first->getSharedDepthBitmap();
    // The second call must keep the first result, and comparing the bitmap pointers shows that
    // nothing was computed into a new one.
    pair.first->computeStereoDepth(*pair.second);
    EXPECT_EQ(pair.first->getSharedDepthBitmap(), disparity);
    // Having a disparity image is not enough for a depth scale, so this getter still throws.
    EXPECT_EQ(errorOf([&] { pair.first->getDepthScale(); }),
              "Orvanta error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    // The canvas starts with alpha 1, so reading 255 afterwards proves that visualize wrote to
    // that pixel.
    cv::Mat canvas(120, 160, CV_8UC4, cv::Scalar::all(1));
    pair.first->visualize(canvas, 2);
    EXPECT_EQ(canvas.at<cv::Vec4b>(60, 5)[3], 255);

    // Changing the flag after creation still takes effect, so the images read the fixture's
    // parameters and not a private copy. The second image is used because it has no depth computed
    // yet.
    parameters.tracker.depthPointCloud = false;
    EXPECT_EQ(errorOf([&] { pair.second->computeStereoDepth(*pair.first); }), "Orvanta error: x:88");
}

TEST_F(FactoryFixture, ImagesWithoutDepthAnswerWithTheBaseDefaults) {
    make();
    auto plain = image(cv::Mat(120, 160, CV_8U, cv::Scalar(1)));
    EXPECT_FALSE(plain->hasDepth());
    EXPECT_EQ(plain->getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(plain->getAttachment(), nullptr);
    auto colour = test::greyBitmap(4, 4);
    plain->setAttachment(colour);
    EXPECT_EQ(plain->getAttachment(), colour);
    // A negative distance is the answer when there is no depth, so callers must check the sign
    // before using it.
    EXPECT_LT(plain->getDistance({80.0f, 60.0f}), 0.0f);
}

} // namespace
