/*
 * Compares the project's steered binary descriptor with OpenCV's ORB, bit by bit, on the same
 * image, positions and angles, and checks the bounds of the sampling pattern. The image has to be
 * blurred the way OpenCV does it before descriptors are computed, since ORB samples a smoothed
 * image.
 */
#include "tracker/descriptors/steered_brief.h"

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace {

// Smooth random texture: blurred noise, so that corners and orientations vary.
cv::Mat texture(int width, int height, unsigned seed) {
    cv::Mat noise(height, width, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 1.5);
    // Blurring noise flattens its contrast; stretching it back to 0..255 gives the tests clear
    // differences.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

TEST(SteeredBrief, PatternReproducesOpenCvDescriptorsAtAnyAngle) {
    const cv::Mat image = texture(320, 240, 7);
    std::mt19937 engine(3);
    std::vector<cv::KeyPoint> keyPoints;
    for (int i = 0; i < 200; ++i) {
        // Positions cover x 40..279 and y 40..199. ORB drops key points within 31 pixels of the
        // border, so these are kept and row i of its output belongs to key point i.
        const float x = float(40 + engine() % 240);
        const float y = float(40 + engine() % 160);
        const float angle = float(engine() % 36000) / 100.0f;
        keyPoints.emplace_back(cv::Point2f(x, y), 31.0f, angle, 0.0f, 0);
    }
    // A single level keeps OpenCV on the full-size image.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 1);
    cv::Mat expected;
    orb->compute(image, keyPoints, expected);
    ASSERT_EQ(expected.rows, 200);

    cv::Mat blurred;
    tracker::blurLikeOpenCvOrb(image, blurred);
    const tracker::SamplingPattern &pattern = tracker::orbSamplingPattern();
    for (int i = 0; i < expected.rows; ++i) {
        std::uint8_t descriptor[32];
        const cv::KeyPoint &k = keyPoints[std::size_t(i)];
        // Rounding to nearest is what OpenCV does with rotated offsets; the truncating mode would
        // sample other pixels.
        tracker::computeSteeredBrief(blurred, k.pt.x, k.pt.y, k.angle, pattern, tracker::OffsetRounding::NEAREST,
                                     descriptor);
        ASSERT_EQ(0, std::memcmp(descriptor, expected.ptr(i), 32)) << "key point " << i << " angle " << k.angle;
    }
}

TEST(SteeredBrief, PatternPointsStayInsideThePatch) {
    for (const tracker::BinaryTest &t : tracker::orbSamplingPattern()) {
        for (int v : {t.firstX, t.firstY, t.secondX, t.secondY}) {
            EXPECT_GE(v, -13);
            EXPECT_LE(v, 12);
        }
        // A test that compares a pixel with itself would give a constant bit.
        EXPECT_FALSE(t.firstX == t.secondX && t.firstY == t.secondY);
    }
}

} // namespace
