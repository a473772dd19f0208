/*
 * Tests corner detection with FAST and GFTT behind one interface built from tracker parameters. A
 * call to detect takes an image, points that already exist and a distance, blanks squares around
 * those points in a working mask, and fills a list of new corners limited in number. Direct calls
 * to OpenCV's FAST serve as the reference for FAST results. Other tests cover the threshold that
 * adapts from call to call, the mask copy for visualization, bitmap input and refused names and
 * images.
 */
#include "tracker/records/feature_detector.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/records/frame_visualization.h"
#include "util/image/bitmap.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tracker::Feature;
using tracker::FeatureDetector;

// Corner responses as OpenCV FAST reports them, keyed by pixel.
std::vector<cv::KeyPoint> rawFast(const cv::Mat &image, int threshold, const cv::Mat &mask = cv::Mat()) {
    std::vector<cv::KeyPoint> keyPoints;
    // The second argument turns on non-maximum suppression, so a corner is reported once and not
    // as a cluster of neighbouring pixels.
    cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16)
        ->detect(image, keyPoints, mask);
    return keyPoints;
}

// FAST reports whole pixels, so exact comparison of coordinates works. A point that FAST did not
// report gives -1, which would break the ordering checks.
float responseAt(const std::vector<cv::KeyPoint> &keyPoints, const Feature::Point &point) {
    for (const cv::KeyPoint &keyPoint : keyPoints)
        if (keyPoint.pt.x == point.x && keyPoint.pt.y == point.y) return keyPoint.response;
    return -1.0f;
}

// Compares each pair once. With fewer than two points the result stays at 1e9, which passes a
// minimum-distance check.
double closestPair(const std::vector<Feature::Point> &points) {
    double closest = 1e9;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j)
            closest = std::min(closest, double(std::hypot(points[i].x - points[j].x, points[i].y - points[j].y)));
    return closest;
}

struct DetectorFixture : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so parameters changed in one test do not
    // reach the next.
    odometry::ParametersTracker parameters;
    cv::Mat image = test::renderBlobs(640, 480, test::randomBlobs(640, 480, 4000, 21));
};

TEST_F(DetectorFixture, FastKeepsStrongestCornersSpacedAndCapped) {
    parameters.maxFeatures = 150;
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    std::vector<Feature::Point> corners;
    const int minDistance = 20;
    detector->detect(image, corners, {}, minDistance, nullptr);
    // Threshold 10 matches the detector's default, as the count comparisons in this file rely on.
    std::vector<cv::KeyPoint> raw = rawFast(image, 10);
    ASSERT_GT(raw.size(), 1000u);
    EXPECT_EQ(corners.size(), 150u);
    // A distance of exactly 20 is allowed; only closer pairs are refused.
    EXPECT_GE(closestPair(corners), minDistance);
    // Strongest first, and the first is the strongest corner of the image.
    float strongest = 0.0f;
    for (const cv::KeyPoint &keyPoint : raw) strongest = std::max(strongest, keyPoint.response);
    EXPECT_EQ(responseAt(raw, corners[0]), strongest);
    for (std::size_t i = 1; i < corners.size(); ++i)
        EXPECT_GE(responseAt(raw, corners[i - 1]), responseAt(raw, corners[i])) << i;
    // Greedy spacing: every raw corner that was left out is too close to a
    // kept corner at least as strong, or came after the cap was reached.
    float weakestKept = responseAt(raw, corners.back());
    for (const cv::KeyPoint &keyPoint : raw) {
        // Corners no stronger than the weakest kept one may have been lost to the cap, ties
        // included, so nothing can be demanded of them.
        if (keyPoint.response <= weakestKept) continue;
        bool kept = false, covered = false;
        for (const Feature::Point &corner : corners) {
            float dx = corner.x - keyPoint.pt.x, dy = corner.y - keyPoint.pt.y;
            if (dx == 0 && dy == 0) kept = true;
            // Squared distances avoid a root: a corner 12 across and 15 down gives 369, below 400,
            // and is too close. Equal strength counts, since either of two tied corners may come
            // first.
            if (dx * dx + dy * dy < float(minDistance * minDistance) && responseAt(raw, corner) >= keyPoint.response)
                covered = true;
        }
        EXPECT_TRUE(kept || covered) << keyPoint.pt;
    }
}

TEST_F(DetectorFixture, NoDistanceMeansNoSpacingOnlyTheCap) {
    parameters.maxFeatures = 100000;
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    std::vector<Feature::Point> corners;
    // With distance 0 the existing point at (320, 240) blanks nothing either, so the result is as
    // large as FAST's own.
    detector->detect(image, corners, {{320.0f, 240.0f}}, 0, nullptr);
    EXPECT_EQ(corners.size(), rawFast(image, 10).size());
}

TEST_F(DetectorFixture, ExistingPointsBlankASquare) {
    parameters.maxFeatures = 100000;
    for (const std::string name : {"FAST", "GFTT"}) {
        parameters.featureDetector = name;
        // Keeps GFTT's own spacing below a pixel, so corners are dense enough to show where the
        // mask lets them through.
        parameters.gfttMinDistance = 1.0;
        auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
        // Coordinates are cut to whole pixels: (300.7, 200.2) blanks around (300, 200). The point
        // with x = -5 lies outside the image and must not upset the call.
        std::vector<Feature::Point> existing{{300.7f, 200.2f}, {0.0f, 100.0f}, {100.0f, 0.0f}, {-5.0f, 50.0f}};
        const int d = 25;
        std::vector<Feature::Point> corners;
        detector->detect(image, corners, existing, d, nullptr);
        ASSERT_FALSE(corners.empty()) << name;
        bool nearBorderPoints = false;
        for (const Feature::Point &corner : corners) {
            // The blanked square around (300, 200): rows 175..224, columns 275..324.
            bool inSquare = corner.x >= 275 && corner.x < 325 && corner.y >= 175 && corner.y < 225;
            EXPECT_FALSE(inSquare) << name << " " << corner.x << "," << corner.y;
            // Points exactly on the left or top border blank nothing.
            if ((corner.x < 25 && std::abs(corner.y - 100) < 25) || (corner.y < 25 && std::abs(corner.x - 100) < 25))
                nearBorderPoints = true;
        }
        // Blanking around (0, 100) or (100, 0) would have emptied these border areas, so a corner
        // found in one of them shows that it did not happen.
        EXPECT_TRUE(nearBorderPoints) << name;
    }
}

TEST_F(DetectorFixture, BaseMaskLimitsEveryDetection) {
    cv::Mat mask = cv::Mat::zeros(480, 640, CV_8U);
    // A nonzero mask value permits detection; here that is the left half, columns 0 to 319.
    mask(cv::Rect(0, 0, 320, 480)).setTo(1);
    auto detector = FeatureDetector::build(640, 480, parameters, &mask, 0);
    std::vector<Feature::Point> corners;
    detector->detect(image, corners, {}, 10, nullptr);
    ASSERT_FALSE(corners.empty());
    for (const Feature::Point &corner : corners) EXPECT_LT(corner.x, 320.0f);
}

TEST_F(DetectorFixture, GfttUsesItsScaledDistanceAndCount) {
    parameters.featureDetector = "GFTT";
    parameters.maxFeatures = 80;
    parameters.gfttMinDistance = 36.0; // 24 px at 480 rows
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    std::vector<Feature::Point> corners;
    // The distance passed is 0, so the spacing seen below comes from the parameter alone: 36 x 480
    // / 720 = 24.
    detector->detect(image, corners, {}, 0, nullptr);
    EXPECT_EQ(corners.size(), 80u);
    EXPECT_GE(closestPair(corners), 24.0);
}

TEST_F(DetectorFixture, AdaptiveFastThresholdDriftsDownWithFewCorners) {
    // Two squares, a few FAST corners, far below the target of 200; the
    // faint one (contrast 15) shows only from threshold 9 down.
    cv::Mat squares(120, 160, CV_32F, cv::Scalar(40)), sparse;
    squares(cv::Rect(20, 20, 30, 30)).setTo(200);
    squares(cv::Rect(100, 60, 30, 30)).setTo(55);
    // Blurring in floating point and converting afterwards rounds the grey values only once.
    cv::GaussianBlur(squares, squares, cv::Size(), 0.8);
    squares.convertTo(sparse, CV_8U);
    parameters.fastAdaptiveThreshold = true;
    auto detector = FeatureDetector::build(160, 120, parameters, nullptr, 0);
    std::vector<Feature::Point> corners;
    std::vector<std::size_t> counts;
    for (int call = 0; call < 5; ++call) {
        // Detection uses the threshold left by earlier calls and adapts it afterwards, so the
        // first call still runs at 10 and the fourth is the first to use 9.42, rounded to 9.
        detector->detect(sparse, corners, {}, 0, nullptr);
        counts.push_back(corners.size());
    }
    // 10 x 1.02^-k rounds to 10 for k <= 2 and to 9 for k = 3 and 4: the
    // faint square appears from the 4th call on.
    std::size_t strongOnly = rawFast(sparse, 10).size(), both = rawFast(sparse, 9).size();
    // The test has meaning only if the faint square adds corners at threshold 9.
    ASSERT_LT(strongOnly, both);
    std::vector<std::size_t> expected{strongOnly, strongOnly, strongOnly, both, both};
    EXPECT_EQ(counts, expected);
}

TEST_F(DetectorFixture, WorkingMaskIsCopiedWhenAsked) {
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 1);
    odometry::FrameVisualization visualization;
    // The detector was built with index 1 and writes to that slot; the vector needs the slot
    // beforehand, because detect does not enlarge it.
    visualization.detectionMasks.resize(2);
    std::vector<Feature::Point> corners;
    detector->detect(image, corners, {{100.0f, 100.0f}}, 10, &visualization);
    // Copying is off until it is switched on, even when a visualization is passed.
    EXPECT_TRUE(visualization.detectionMasks[1].empty());
    detector->setVisualizeDetectionMask(true);
    detector->detect(image, corners, {{100.0f, 100.0f}}, 10, &visualization);
    const cv::Mat &mask = visualization.detectionMasks[1];
    ASSERT_EQ(mask.size(), cv::Size(640, 480));
    EXPECT_EQ(mask.at<std::uint8_t>(100, 100), 0);
    // The square covers 90..109 in both directions, half open around 100, so (89, 89) is just
    // outside. That makes 20 x 20 blanked pixels.
    EXPECT_EQ(mask.at<std::uint8_t>(89, 89), 1);
    EXPECT_EQ(cv::countNonZero(mask), 640 * 480 - 20 * 20);

    auto third = FeatureDetector::build(640, 480, parameters, nullptr, 2);
    third->setVisualizeDetectionMask(true);
    // Slot 2 does not exist in a vector of two.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { third->detect(image, corners, {}, 10, &visualization); }),
              "invalid vector subscript");
}

TEST_F(DetectorFixture, BitmapsAreDetectedOnTheirMatrix) {
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    std::vector<Feature::Point> fromMatrix, fromBitmap;
    detector->detect(image, fromMatrix, {{50.0f, 50.0f}}, 15, nullptr);
    detector->detect(*bitmap, fromBitmap, {{50.0f, 50.0f}}, 15, nullptr);
    ASSERT_EQ(fromBitmap.size(), fromMatrix.size());
    for (std::size_t i = 0; i < fromMatrix.size(); ++i) {
        // Exact equality in the same order: the bitmap version must run the same detection on the
        // same pixels.
        EXPECT_EQ(fromBitmap[i].x, fromMatrix[i].x);
        EXPECT_EQ(fromBitmap[i].y, fromMatrix[i].y);
    }
}

TEST(FeatureDetector, NamesAreMatchedExactly) {
    odometry::ParametersTracker parameters;
    // Covers lower case, a trailing space, a shortened name and a different detector. The refusal
    // comes from build, and the message repeats the name unchanged.
    for (const std::string name : {"fast", "FAST ", "GFT", "ORB", ""}) {
        parameters.featureDetector = name;
        EXPECT_EQ(errorOf([&] { FeatureDetector::build(64, 48, parameters, nullptr, 0); }),
                  "Orvanta error: invalid feature detector " + name);
    }
}

TEST(FeatureDetector, ImagesOfAnotherSizeOrTypeAreRefused) {
    odometry::ParametersTracker parameters;
    auto detector = FeatureDetector::build(64, 48, parameters, nullptr, 0);
    std::vector<Feature::Point> corners;
    // Matrices take rows first, so the first one is 64 wide and 40 high and differs only in
    // height. Type 16 is OpenCV's number for 8-bit pixels with three channels: (3 - 1) x 8 + 0.
    cv::Mat wrongSize(40, 64, CV_8U, cv::Scalar(0)), colour(48, 64, CV_8UC3, cv::Scalar(0));
    EXPECT_EQ(errorOf([&] { detector->detect(wrongSize, corners, {}, 5, nullptr); }),
              "Orvanta error: Feature detector for 64 x 48 grey images got a 64 x 40 image of type 0.");
    EXPECT_EQ(errorOf([&] { detector->detect(colour, corners, {}, 5, nullptr); }),
              "Orvanta error: Feature detector for 64 x 48 grey images got a 64 x 48 image of type 16.");
}

} // namespace
