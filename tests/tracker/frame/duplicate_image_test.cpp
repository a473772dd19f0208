/*
 * Checks how an image is recognised as a repeat of the previous one, and the helpers that adjust
 * brightness and turn images. The decision works on two lists of pyramid levels, in which a
 * level's image is followed by its derivative, so the coarsest image is second to last and its
 * derivative last. Coarse levels are compared first and full resolution after that, with an
 * optional test that rejects images with too little gradient.
 */
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/frame/duplicate_image.h"
#include "tracker/records/image_pyramid.h"

#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

std::vector<cv::Mat> pyramidOf(const cv::Mat &image) {
    // The factory keeps the block by reference.
    static const odometry::ParametersTracker parameters;
    // Both statics live until exit and are destroyed in reverse order, so the parameters outlast
    // the factory that refers to them.
    static auto factory = tracker::ImagePyramid::Factory::build(parameters);
    // Deep copies: the factory's pyramids are pooled and reused.
    std::vector<cv::Mat> levels;
    for (const cv::Mat &level : factory->build(image)->withDerivatives()) levels.push_back(level.clone());
    return levels;
}

TEST(ImagesEqual, ToleranceIsAMeanAbsoluteDifferencePerPixel) {
    const cv::Mat a(100, 100, CV_8U, cv::Scalar(10)), b(100, 100, CV_8U, cv::Scalar(11));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat withNan(4, 4, CV_32F, cv::Scalar(nan));
    struct Case {
        const char *name;
        cv::Mat a, b;
        double tolerance;
        bool equal;
    };
    // Copying a cv::Mat shares its pixels, so the last case compares two headers over the same
    // data. NaN is unequal to itself, so a comparison by value would call them different.
    const std::vector<Case> cases = {
        {"every pixel off by one, tolerance 0.5", a, b, 0.5, false},
        {"every pixel off by one, tolerance 1.01", a, b, 1.01, true},
        {"tolerance 0 and one differing pixel", a, a.clone(), 0.0, true},
        {"NaN tolerance compares exactly", a, b, std::nan(""), false},
        {"different sizes", a, cv::Mat(100, 99, CV_8U, cv::Scalar(10)), 100.0, false},
        {"the same matrix, even with NaN pixels", withNan, withNan, 0.0, true},
    };
    for (const Case &c : cases) EXPECT_EQ(tracker::imagesEqual(c.a, c.b, c.tolerance), c.equal) << c.name;
    // A plain copy would share pixels with a, and the change would reach both. One pixel in 10000
    // off by one is a mean difference of 0.0001: too much for tolerance 0, within 0.001.
    cv::Mat oneOff = a.clone();
    oneOff.at<std::uint8_t>(3, 3) = 11;
    EXPECT_FALSE(tracker::imagesEqual(a, oneOff, 0.0));
    EXPECT_TRUE(tracker::imagesEqual(a, oneOff, 0.001));
}

TEST(IsNewImage, CoarseLevelsDecideFirstThenFullResolution) {
    const cv::Mat image = test::texturedImage(160, 120, 3);
    const std::vector<cv::Mat> previous = pyramidOf(image);
    EXPECT_FALSE(tracker::isNewImage(previous, pyramidOf(image.clone()), 0.0, 0.1, false));
    // One full-resolution pixel changed: the coarse levels may agree, the
    // full resolution does not.
    cv::Mat changed = image.clone();
    // Flipping one bit changes the value by 64 whatever it was, with no risk of overflow.
    changed.at<std::uint8_t>(60, 80) ^= 0x40;
    EXPECT_TRUE(tracker::isNewImage(previous, pyramidOf(changed), 0.0, 0.1, false));
    // Coarse levels differing by one in one pixel decide alone: full
    // resolution is not even looked at (here made identical on purpose).
    std::vector<cv::Mat> coarseDiffers = pyramidOf(image);
    cv::Mat &coarse = coarseDiffers[coarseDiffers.size() - 2];
    coarse = coarse.clone();
    coarse.at<std::uint8_t>(0, 0) += 1;
    EXPECT_TRUE(tracker::isNewImage(previous, coarseDiffers, 0.0, 0.1, false));
    // An empty list of previous levels raises an error rather than counting as a new image.
    EXPECT_EQ(errorOf([&] { tracker::isNewImage({}, previous, 0.0, 0.1, false); }), "invalid vector subscript");
}

TEST(IsNewImage, GradientTestRejectsFlatImages) {
    const cv::Mat image = test::texturedImage(160, 120, 3);
    std::vector<cv::Mat> current = pyramidOf(test::texturedImage(160, 120, 4));
    // A coarse derivative whose mean |dx| + |dy| is 1.5: half (1, 0), half (1, -1).
    cv::Mat derivative(10, 10, CV_16SC2, cv::Scalar(1, -1));
    derivative(cv::Rect(0, 0, 10, 5)).setTo(cv::Scalar(1, 0));
    current.back() = derivative;
    const double mean = 1.5;
    const std::vector<cv::Mat> previous = pyramidOf(image);
    // The two images differ, yet a mean gradient of 1.5 below the limit of 2.0 makes the answer
    // false. A limit of 1.4 lets the difference count, and with the last argument false the limit
    // is ignored.
    EXPECT_FALSE(tracker::isNewImage(previous, current, 0.1, mean + 0.5, true));
    EXPECT_TRUE(tracker::isNewImage(previous, current, 0.1, mean - 0.1, true));
    EXPECT_TRUE(tracker::isNewImage(previous, current, 0.1, mean + 0.5, false));
}

TEST(ImageIntensities, AdjustBlendsMeanAndSpread) {
    // Mean 100, standard deviation 10.
    cv::Mat source(2, 2, CV_8U);
    source.at<std::uint8_t>(0, 0) = source.at<std::uint8_t>(0, 1) = 90;
    source.at<std::uint8_t>(1, 0) = source.at<std::uint8_t>(1, 1) = 110;
    cv::Mat target;
    // The full gain would be 30 / 10 = 3; a strength of 0.5 goes halfway there from 1, which gives
    // 2.
    tracker::adjustImageIntensities(source, target, 140.0, 30.0, 0.5);
    // Gain 2, offset 0.5 (140 - 200) = -30.
    EXPECT_EQ(target.at<std::uint8_t>(0, 0), 150);
    // The pixels become 2 * 90 - 30 = 150 and 2 * 110 - 30 = 190.
    EXPECT_EQ(target.at<std::uint8_t>(1, 0), 190);
    // With no spread there is no gain to compute, and the result is all zeros. Source and target
    // may be the same matrix.
    cv::Mat flat(2, 2, CV_8U, cv::Scalar(7));
    tracker::adjustImageIntensities(flat, flat, 100.0, 10.0, 0.5);
    EXPECT_EQ(cv::countNonZero(flat), 0);
    // The first image is the model and the second is changed in place. The model has mean 170 and
    // deviation 20, so the gain is 2, the offset 170 - 200 = -30, and 90 becomes 150.
    tracker::matchImageIntensities(target, source, 1.0);
    EXPECT_EQ(source.at<std::uint8_t>(0, 0), 150);
}

TEST(RotateImage, QuarterTurnsAnyInteger) {
    cv::Mat source = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6), target;
    const cv::Mat counterclockwise = (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4);
    const cv::Mat clockwise = (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3);
    // Negative counts turn counterclockwise, and counts wrap at four: 5 acts as one clockwise turn
    // and 4 as none.
    tracker::rotateImage(source, target, -1);
    EXPECT_EQ(cv::norm(target, counterclockwise, cv::NORM_INF), 0.0);
    tracker::rotateImage(source, target, 5);
    EXPECT_EQ(cv::norm(target, clockwise, cv::NORM_INF), 0.0);
    tracker::rotateImage(source, target, 4);
    EXPECT_EQ(cv::norm(target, source, cv::NORM_INF), 0.0);
    // Even without a turn the target gets its own pixels.
    EXPECT_NE(target.data, source.data);
}

} // namespace
