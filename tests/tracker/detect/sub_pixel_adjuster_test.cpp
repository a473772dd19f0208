#include "tracker/records/sub_pixel_adjuster.h"

#include "parameters/parameters.h"
#include "support/synthetic_images.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using tracker::Feature;
using tracker::SubPixelAdjuster;

struct SubPixelFixture : ::testing::Test {
    odometry::ParametersTracker parameters;
    SubPixelFixture() {
        parameters.subPixelIterations = 30;
        parameters.subPixelWindow = 7;
        parameters.subPixelEpsilon = 0.001;
    }
};

TEST_F(SubPixelFixture, CheckerboardCornersAreFoundToSubPixelAccuracy) {
    const double originX = 20.3, originY = 15.65;
    const int square = 20;
    // A camera's blur spreads each edge over a few pixels.
    cv::Mat image;
    cv::GaussianBlur(test::checkerboard(200, 160, square, originX, originY), image, cv::Size(), 1.5);
    std::vector<Feature::Point> points, truth;
    for (int j = 1; j <= 5; ++j) {
        for (int i = 1; i <= 7; ++i) {
            truth.push_back({float(originX + i * square), float(originY + j * square)});
            points.push_back({std::round(truth.back().x) + 1.0f, std::round(truth.back().y) - 1.0f});
        }
    }
    SubPixelAdjuster::build(parameters)->adjust(image, points);
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_NEAR(points[k].x, truth[k].x, 0.05) << k;
        EXPECT_NEAR(points[k].y, truth[k].y, 0.05) << k;
    }
}

TEST_F(SubPixelFixture, RefinementLeavingTheImageIsUndone) {
    // The corner of a wedge whose apex lies just off the image pulls the
    // refinement off it; a corner inside is refined as usual.
    parameters.subPixelWindow = 5;
    cv::Mat leftApex = test::wedge(100, 80, -0.8, 30.0, 1.0), image;
    test::wedge(100, 80, 60.25, 50.0, 1.0)(cv::Rect(50, 0, 50, 80)).copyTo(leftApex(cv::Rect(50, 0, 50, 80)));
    cv::GaussianBlur(leftApex, image, cv::Size(), 1.0);
    std::vector<Feature::Point> points{{1.0f, 30.3f}, {61.0f, 50.4f}}, original = points;
    auto adjuster = SubPixelAdjuster::build(parameters);
    adjuster->adjust(image, points);
    EXPECT_EQ(points[0].x, original[0].x);
    EXPECT_EQ(points[0].y, original[0].y);
    EXPECT_NE(points[1].x, original[1].x); // refined toward the apex
    EXPECT_NEAR(points[1].x, 60.25, 0.3);
    EXPECT_NEAR(points[1].y, 50.0, 0.1);

    // Mirrored: the apex lies beyond the right edge.
    cv::Mat mirrored;
    cv::flip(image, mirrored, 1);
    std::vector<Feature::Point> right{{98.0f, 30.3f}}, before = right;
    adjuster->adjust(mirrored, right);
    EXPECT_EQ(right[0].x, before[0].x);
    EXPECT_EQ(right[0].y, before[0].y);

    // The bare OpenCV refinement does leave the image here.
    std::vector<cv::Point2f> leftBare{{1.0f, 30.3f}}, rightBare{{98.0f, 30.3f}};
    cv::cornerSubPix(image, leftBare, cv::Size(5, 5), cv::Size(-1, -1), cv::TermCriteria(3, 30, 0.001));
    cv::cornerSubPix(mirrored, rightBare, cv::Size(5, 5), cv::Size(-1, -1), cv::TermCriteria(3, 30, 0.001));
    EXPECT_LT(leftBare[0].x, 0.0f);
    EXPECT_GE(rightBare[0].x, 100.0f);
}

TEST_F(SubPixelFixture, EmptyListIsLeftAlone) {
    cv::Mat image; // OpenCV would refuse an empty image
    std::vector<Feature::Point> points;
    SubPixelAdjuster::build(parameters)->adjust(image, points);
    EXPECT_TRUE(points.empty());
}

} // namespace
