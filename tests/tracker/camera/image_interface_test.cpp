/*
 * Pins down how the image base class behaves when a subclass supplies next to nothing.
 * PlainTestImage overrides the methods it must with inert answers, so the values, exceptions and
 * null pointers seen by the first test come from the base class. The second test stores an
 * attachment through the base and reads it back.
 */
#include "support/exception_message.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

// The least image: everything the base answers is left to the base.
class PlainTestImage : public tracker::Image {
public:
    // The arguments come back as width, height and cameraIndex in the first test.
    PlainTestImage() : Image(640, 480, 2) {}
    void detect(const std::vector<Point> &, int, std::vector<Point> &, odometry::FrameVisualization *) override {}
    void track(Image &, const std::vector<Point> &, std::vector<Point> &, std::vector<int> &, bool, int) override {}
    float getDistance(const Point &) const override { return -1.0f; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool isPlainTracking() const override { return true; }
    bool isNewImage(Image &) override { return true; }
    util::Bitmap *getBitmapPointer() override { return nullptr; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    void visualize(cv::Mat &, int) override {}
};

TEST(ImageInterface, BaseAnswersOfAnImageWithoutDepthOrBitmap) {
    PlainTestImage image;
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 480u);
    EXPECT_EQ(image.cameraIndex, 2);
    EXPECT_EQ(errorOf([&] { image.getBitmap(); }), "Orvanta error: This image type doesn't support bitmap!");
    EXPECT_EQ(errorOf([&] { image.getDepthScale(); }),
              "Orvanta error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    EXPECT_EQ(errorOf([&] { image.getPointCloud(); }), "Orvanta error: x:380");
    EXPECT_FALSE(image.hasDepth());
    EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(image.getDepthCamera(), nullptr);
    PlainTestImage secondary;
    // With no depth support on either image the call must neither throw nor make depth appear,
    // which the repeated hasDepth() check confirms.
    EXPECT_NO_THROW(image.computeStereoDepth(secondary));
    EXPECT_FALSE(image.hasDepth());
}

TEST(ImageInterface, AttachmentIsEmptyUntilSet) {
    PlainTestImage image;
    EXPECT_EQ(image.getAttachment(), nullptr);
    std::shared_ptr<util::Bitmap> colour = util::Bitmap::create(4, 3, orvanta::ColorFormat::RGB);
    image.setAttachment(colour);
    // Comparing shared pointers compares addresses, so the very same bitmap must come back; a copy
    // with equal pixels would fail.
    EXPECT_EQ(image.getAttachment(), colour);
}

} // namespace
