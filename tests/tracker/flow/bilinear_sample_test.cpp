#include "tracker/flow/bilinear_sample.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using tracker::bilinearSample;
using tracker::bilinearValue;

// 20 + 3x + 2y, exact in 8 bits over 40 x 30 pixels.
cv::Mat samplePlane() {
    cv::Mat image(30, 40, CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) image.at<uint8_t>(y, x) = uint8_t(20 + 3 * x + 2 * y);
    return image;
}

struct SampleCase {
    double x, y, value;
};

// Inside the image a plane is sampled exactly; outside, the edge pixels
// repeat, so the value stops changing at the border (the last column and
// row included, which the weights reach from the pixel before them).
TEST(BilinearSample, SamplesAPlaneExactlyAndRepeatsItsEdges) {
    const cv::Mat image = samplePlane();
    const SampleCase cases[] = {
        {0.0, 0.0, 20.0},   {10.25, 7.5, 65.75}, {38.5, 28.5, 192.5}, {39.0, 29.0, 195.0}, {-5.0, 3.0, 26.0},
        {45.0, 3.0, 143.0}, {12.0, -2.0, 56.0},  {12.0, 31.5, 114.0}, {-1.0, -1.0, 20.0},  {100.0, 100.0, 195.0},
    };
    for (const SampleCase &c : cases) {
        EXPECT_NEAR(bilinearValue<uint8_t>(image, bilinearSample(c.x, c.y, image.cols, image.rows)), c.value, 1e-4)
            << c.x << ", " << c.y;
    }
}

// An interleaved image's channels are sampled apart.
TEST(BilinearSample, SamplesOneChannelOfAnInterleavedImage) {
    cv::Mat image(2, 2, CV_16SC2);
    image.at<cv::Vec2s>(0, 0) = {0, 100};
    image.at<cv::Vec2s>(0, 1) = {10, 100};
    image.at<cv::Vec2s>(1, 0) = {0, -100};
    image.at<cv::Vec2s>(1, 1) = {10, -100};
    const auto s = bilinearSample(0.5, 0.25, 2, 2);
    EXPECT_FLOAT_EQ(bilinearValue<short>(image, s, 0, 2), 5.0f);
    EXPECT_FLOAT_EQ(bilinearValue<short>(image, s, 1, 2), 50.0f);
}

} // namespace
