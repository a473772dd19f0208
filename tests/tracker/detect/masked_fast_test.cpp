/*
 * Holds tracker::MaskedFast to OpenCV's FAST detector, key point by key point, on synthetic images
 * and masks. openCvFast makes the reference once for an image, mask and threshold.
 * expectBothSearchesMatch then runs the detector under test with two constructor values and
 * compares both results with that reference. Images and masks come from fixed seeds, so a failure
 * can be repeated from the values in its trace. The last test covers refused inputs instead and
 * compares the error text.
 */
#include "tracker/detect/masked_fast.h"

#include "support/exception_message.h"
#include "support/synthetic_images.h"

#include <opencv2/features2d.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The reference: OpenCV's detector on the whole image, filtered by the mask.
std::vector<cv::KeyPoint> openCvFast(const cv::Mat &image, const cv::Mat &mask, int threshold) {
    std::vector<cv::KeyPoint> keyPoints;
    // The second argument turns on non-maximum suppression, so the scores of neighbouring pixels
    // help decide which corners remain.
    cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16)
        ->detect(image, keyPoints, mask);
    return keyPoints;
}

void expectSameKeyPoints(const std::vector<cv::KeyPoint> &expected, const std::vector<cv::KeyPoint> &actual) {
    // A fatal assertion leaves only this function, which keeps the loop from indexing past a
    // shorter result; the caller still goes on to its next search. Comparing by index means the
    // order of the key points has to agree too.
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].pt, actual[i].pt);
        EXPECT_EQ(expected[i].response, actual[i].response);
        EXPECT_EQ(expected[i].size, actual[i].size);
        EXPECT_EQ(expected[i].angle, actual[i].angle);
        EXPECT_EQ(expected[i].octave, actual[i].octave);
        EXPECT_EQ(expected[i].class_id, actual[i].class_id);
    }
}

// A corner-rich grey image with pixel noise, like a camera's.
cv::Mat noisyTexture(int width, int height, unsigned seed) {
    cv::Mat image = test::texturedImage(width, height, seed);
    cv::Mat noise(height, width, CV_16S);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    cv::Mat sum;
    // The noise is signed, so the sum is formed in 16 bits. Converting back saturates: 250 plus 9
    // becomes 255 instead of wrapping round to 3.
    image.convertTo(sum, CV_16S);
    sum += noise;
    sum.convertTo(image, CV_8U);
    return image;
}

// The tracker's kind of mask: open except squares around existing points.
cv::Mat maskAroundPoints(int width, int height, int count, int halfSide, unsigned seed) {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1);
    for (int i = 0; i < count; ++i) {
        const int cx = x(engine), cy = y(engine);
        const cv::Rect square(cx - halfSide, cy - halfSide, 2 * halfSide, 2 * halfSide);
        // A square near the edge must be clipped, because OpenCV throws for a region that leaves
        // the matrix. With cx = 5 and halfSide = 23 it starts at -18 and is 46 wide, so columns 0
        // to 27 are closed.
        mask(square & cv::Rect(0, 0, width, height)).setTo(0);
    }
    return mask;
}

// Both searches, near the open pixels only and over the whole image, against
// OpenCV.
void expectBothSearchesMatch(const cv::Mat &image, const cv::Mat &mask, int threshold) {
    const std::vector<cv::KeyPoint> expected = openCvFast(image, mask, threshold);
    std::vector<cv::KeyPoint> keyPoints;
    // A share of an image lies between 0 and 1, so these two values fall outside that range on
    // either side; the trace label names the search each one stands for.
    for (double wholeImageShare : {2.0, -1.0}) {
        SCOPED_TRACE(wholeImageShare > 1.0 ? "near open pixels" : "whole image");
        // The vector still holds the first search's key points on the second pass, so detect has
        // to replace its contents; appending would break the size check.
        tracker::MaskedFast(wholeImageShare).detect(image, mask, threshold, keyPoints);
        expectSameKeyPoints(expected, keyPoints);
    }
}

TEST(MaskedFast, EqualsOpenCvOnTrackerMasks) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const cv::Mat image = noisyTexture(640, 400, seed);
        // From a nearly open image to one with a few small gaps.
        for (int count : {5, 60, 200, 400}) {
            // 400 squares of 46 x 46 pixels cover 846400 pixels with overlaps, over three times
            // the 256000 of the image, which is why only small gaps stay open.
            const cv::Mat mask = maskAroundPoints(640, 400, count, 23, seed * 100 + unsigned(count));
            for (int threshold : {5, 10, 25}) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << seed << " squares " << count << " threshold " << threshold);
                expectBothSearchesMatch(image, mask, threshold);
            }
        }
    }
}

TEST(MaskedFast, EqualsOpenCvOnEdgesAndSinglePixels) {
    const cv::Mat image = noisyTexture(203, 117, 9);
    std::vector<cv::Mat> masks;
    masks.push_back(cv::Mat(image.size(), CV_8UC1, cv::Scalar(1)));
    // With every pixel closed the reference is empty, so both searches must return nothing.
    masks.push_back(cv::Mat(image.size(), CV_8UC1, cv::Scalar(0)));
    // Open borders only, open single columns and rows, open isolated pixels,
    // open columns a few pixels wide.
    cv::Mat border(image.size(), CV_8UC1, cv::Scalar(255));
    // FAST's circle has radius 3, so within this 6 pixel frame only the inner 3 pixels can hold
    // corners. A corner in column 5 is also suppressed or kept by its neighbour's score in column
    // 6, which is closed.
    border(cv::Rect(6, 6, image.cols - 12, image.rows - 12)).setTo(0);
    masks.push_back(border);
    cv::Mat lines(image.size(), CV_8UC1, cv::Scalar(0));
    for (int x = 0; x < image.cols; x += 17) lines.col(x).setTo(1);
    for (int y = 0; y < image.rows; y += 31) lines.row(y).setTo(1);
    masks.push_back(lines);
    cv::Mat pixels(image.size(), CV_8UC1, cv::Scalar(0));
    cv::RNG rng(4);
    // The masks use 1, 7 and 255 for open pixels, since any non-zero value opens one. A pixel
    // drawn twice is simply set again.
    for (int i = 0; i < 2000; ++i) pixels.at<std::uint8_t>(rng.uniform(0, image.rows), rng.uniform(0, image.cols)) = 7;
    masks.push_back(pixels);
    cv::Mat gaps(image.size(), CV_8UC1, cv::Scalar(0));
    // At 203 columns the last strip is 189 to 192, so the clip matters only for other widths.
    for (int x = 0; x < image.cols; x += 21) gaps.colRange(x, std::min(x + 4, image.cols)).setTo(1);
    masks.push_back(gaps);
    for (std::size_t i = 0; i < masks.size(); ++i) {
        SCOPED_TRACE(i);
        expectBothSearchesMatch(image, masks[i], 8);
    }
}

TEST(MaskedFast, EqualsOpenCvOnNoiseWithTiesAndExtremeThresholds) {
    // Low-contrast noise gives many equal neighbouring scores, full-range
    // noise scores near 255; tiny images have no room for corners.
    cv::RNG rng(12);
    for (const cv::Size size : {cv::Size(7, 7), cv::Size(8, 9), cv::Size(33, 20), cv::Size(97, 61)}) {
        // The upper bound of the uniform fill is exclusive: the values are 100 to 105, or 0 to
        // 255. In the first range no two pixels differ by more than 5, so thresholds from 120 up
        // find no corners there.
        for (const auto &[low, high] : {std::pair<int, int>(100, 106), std::pair<int, int>(0, 256)}) {
            cv::Mat image(size, CV_8UC1);
            rng.fill(image, cv::RNG::UNIFORM, low, high);
            cv::Mat open(size, CV_8UC1, cv::Scalar(1)), sparse(size, CV_8UC1);
            rng.fill(sparse, cv::RNG::UNIFORM, 0, 2);
            for (const cv::Mat &mask : {open, sparse}) {
                // The list runs past both ends of the 8-bit range. No two pixels differ by more
                // than 255, so 255 and 300 leave nothing to find.
                for (int threshold : {-4, 0, 1, 2, 3, 120, 254, 255, 300}) {
                    SCOPED_TRACE(testing::Message()
                                 << size << " values " << low << ".." << high << " threshold " << threshold);
                    expectBothSearchesMatch(image, mask, threshold);
                }
            }
        }
    }
}

TEST(MaskedFast, RefusesMismatchedInputs) {
    tracker::MaskedFast fast;
    std::vector<cv::KeyPoint> keyPoints;
    const cv::Mat image(40, 50, CV_8UC1, cv::Scalar(0));
    const std::string message = "Orvanta error: Masked FAST needs an 8-bit grey image and a mask of its size.";
    // The mask is one row too tall here; in the next call the sizes agree and only the
    // three-channel image is wrong, so each condition is tested alone.
    EXPECT_EQ(errorOf([&] { fast.detect(image, cv::Mat(41, 50, CV_8UC1), 10, keyPoints); }), message);
    EXPECT_EQ(errorOf([&] { fast.detect(cv::Mat(40, 50, CV_8UC3), cv::Mat(40, 50, CV_8UC1), 10, keyPoints); }),
              message);
}

} // namespace
