#include "tracker/flow/flow_refinement.h"
#include "tracker/records/optical_flow.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/records/image_pyramid.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;

struct FlowFixture : ::testing::Test {
    odometry::ParametersTracker parameters;
    std::unique_ptr<ImagePyramid::Factory> pyramids = ImagePyramid::Factory::build(parameters);
};

TEST_F(FlowFixture, RecoversASubPixelShift) {
    const double dx = 2.37, dy = -1.61;
    cv::Mat first = test::texturedImage(320, 240, 7);
    cv::Mat second = test::texturedImage(320, 240, 7, dx, dy);
    auto from = pyramids->build(first), to = pyramids->build(second);
    std::vector<Feature::Point> points = test::cornersWellInside<Feature::Point>(first, 60), tracked;
    ASSERT_GE(points.size(), 40u);
    std::vector<int> statuses;
    auto flow = OpticalFlow::build(parameters);
    flow->track(*from, *to, points, tracked, statuses, false, -1);
    ASSERT_EQ(tracked.size(), points.size());
    ASSERT_EQ(statuses.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(statuses[i], Feature::TRACKED) << i;
        EXPECT_NEAR(tracked[i].x - points[i].x, dx, 0.05) << i;
        EXPECT_NEAR(tracked[i].y - points[i].y, dy, 0.05) << i;
    }
}

// The image tracked into is read for its levels only: its derivatives are
// left to be made on demand and must not reach the result. Filled with
// nonsense, they leave every position and status bit for bit as they are.
TEST_F(FlowFixture, TheTargetsDerivativesAreNotRead) {
    cv::Mat first = test::texturedImage(320, 240, 3);
    cv::Mat second = test::texturedImage(320, 240, 3, 1.7, -2.2);
    auto from = pyramids->build(first), clean = pyramids->build(second), spoilt = pyramids->build(second);
    clean->withDerivatives();
    for (std::size_t i = 1; i < spoilt->levels().size(); i += 2) {
        cv::Mat derivatives = spoilt->levels()[i];
        const int window = parameters.opticalFlowWindow;
        derivatives.adjustROI(window, window, window, window);
        derivatives.setTo(cv::Scalar(9000, -7000));
    }
    std::vector<Feature::Point> points = test::cornersWellInside<Feature::Point>(first, 60), expected, tracked;
    std::vector<int> expectedStatuses, statuses;
    auto flow = OpticalFlow::build(parameters);
    flow->track(*from, *clean, points, expected, expectedStatuses, false, -1);
    flow->track(*from, *spoilt, points, tracked, statuses, false, -1);
    EXPECT_EQ(statuses, expectedStatuses);
    ASSERT_EQ(tracked.size(), expected.size());
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        EXPECT_EQ(tracked[i].x, expected[i].x) << i;
        EXPECT_EQ(tracked[i].y, expected[i].y) << i;
    }
}

TEST_F(FlowFixture, PositionsAtOrBeyondTheImageSizeAreOutside) {
    // Identical images: every point stays where it starts.
    cv::Mat image = test::renderBlobs(200, 150, test::randomBlobs(200, 150, 800, 3));
    auto pyramid = pyramids->build(image);
    std::vector<Feature::Point> points{{199.5f, 70.0f}, {200.0f, 70.0f}, {100.0f, 149.5f}, {100.0f, 150.0f},
                                       {0.0f, 75.0f},   {-0.25f, 75.0f}, {100.0f, 75.0f}};
    std::vector<int> expected{1, 5, 1, 5, 1, 5, 1};
    // The closing full-resolution steps cannot take a window across the
    // border either; they leave such points where the search put them.
    for (int settleSteps : {0, 3}) {
        parameters.opticalFlowSettleSteps = settleSteps;
        std::vector<Feature::Point> tracked = points;
        std::vector<int> statuses;
        OpticalFlow::build(parameters)->track(*pyramid, *pyramid, points, tracked, statuses, true, -1);
        EXPECT_EQ(statuses, expected) << settleSteps;
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(tracked[i].x, points[i].x, 1e-3) << i;
            EXPECT_NEAR(tracked[i].y, points[i].y, 1e-3) << i;
        }
    }
}

TEST_F(FlowFixture, NoPointsGiveEmptyOutput) {
    cv::Mat image = test::texturedImage(64, 48);
    auto pyramid = pyramids->build(image);
    std::vector<Feature::Point> points, tracked{{1.0f, 2.0f}};
    std::vector<int> statuses{1, 1};
    OpticalFlow::build(parameters)->track(*pyramid, *pyramid, points, tracked, statuses, false, -1);
    EXPECT_TRUE(tracked.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(FlowFixture, InitialGuessesMustMatchThePoints) {
    cv::Mat image = test::texturedImage(64, 48);
    auto pyramid = pyramids->build(image);
    std::vector<Feature::Point> points{{10.0f, 10.0f}, {20.0f, 20.0f}}, tracked{{10.0f, 10.0f}};
    std::vector<int> statuses;
    EXPECT_EQ(errorOf([&] {
                  OpticalFlow::build(parameters)->track(*pyramid, *pyramid, points, tracked, statuses, true, -1);
              }),
              "Orvanta error: Optical flow got 1 initial positions for 2 points.");
}

TEST_F(FlowFixture, IterationOverrideAppliesToOneCallOnly) {
    // A single level, so that one iteration cannot finish the job.
    parameters.opticalFlowLevels = 0;
    const double dx = 2.4;
    cv::Mat first = test::texturedImage(320, 240, 11);
    cv::Mat second = test::texturedImage(320, 240, 11, dx, 0.0);
    auto from = pyramids->build(first), to = pyramids->build(second);
    std::vector<Feature::Point> points = test::cornersWellInside<Feature::Point>(first, 40), tracked;
    std::vector<int> statuses;
    auto flow = OpticalFlow::build(parameters);
    auto worstError = [&] {
        double worst = 0.0;
        for (std::size_t i = 0; i < points.size(); ++i)
            worst = std::max(worst, std::abs(tracked[i].x - points[i].x - dx));
        return worst;
    };
    flow->track(*from, *to, points, tracked, statuses, false, 1);
    EXPECT_GT(worstError(), 0.05);
    EXPECT_EQ(parameters.opticalFlowIterations, 20);
    flow->track(*from, *to, points, tracked, statuses, false, -1);
    EXPECT_LT(worstError(), 0.05);
}

// Starts that differ by one float step (about 1e-5 px here), as the
// predictions of two runs with slightly different settings do, must end far
// closer together than the flow's own noise: otherwise every later decision
// that reads the tracks parts the two runs. The search alone stops on a small
// step and interpolates in fixed point; its ends lie up to 1e-3 px apart.
TEST_F(FlowFixture, EndPointsDoNotHingeOnTinyChangesOfTheStart) {
    const double dx = 2.37, dy = -1.61;
    cv::Mat first = test::texturedImage(320, 240, 7);
    cv::Mat second = test::texturedImage(320, 240, 7, dx, dy);
    auto from = pyramids->build(first), to = pyramids->build(second);
    std::vector<Feature::Point> points = test::cornersWellInside<Feature::Point>(first, 60);
    ASSERT_GE(points.size(), 40u);
    parameters.opticalFlowSettleSteps = 3;
    auto flow = OpticalFlow::build(parameters);
    double worst = 0.0;
    // Starts up to a pixel off the true position, as predictions are.
    for (int k = 0; k < 12; ++k) {
        std::vector<Feature::Point> start, nudged;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float x = float(points[i].x + dx + 0.9 * std::sin(1.3 * k + i));
            const float y = float(points[i].y + dy + 0.9 * std::cos(0.7 * k + 2.0 * i));
            start.push_back({x, y});
            nudged.push_back({std::nextafter(x, 1e9f), std::nextafter(y, -1e9f)});
        }
        std::vector<int> statuses, nudgedStatuses;
        flow->track(*from, *to, points, start, statuses, true, -1);
        flow->track(*from, *to, points, nudged, nudgedStatuses, true, -1);
        ASSERT_EQ(statuses, nudgedStatuses);
        for (std::size_t i = 0; i < points.size(); ++i) {
            ASSERT_EQ(statuses[i], Feature::TRACKED) << i;
            // Still where the texture went.
            EXPECT_NEAR(start[i].x - points[i].x, dx, 0.05) << i;
            EXPECT_NEAR(start[i].y - points[i].y, dy, 0.05) << i;
            worst = std::max(worst, double(std::hypot(start[i].x - nudged[i].x, start[i].y - nudged[i].y)));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

// A straight edge with faint texture along it, shifted by (dx, dy): the
// window pins a point on it down across the edge but hardly along it.
cv::Mat faintlyTexturedEdge(int width, int height, double dx, double dy) {
    cv::Mat texture = test::texturedImage(width, height, 4, dx, dy), out(height, width, CV_8U);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double edge = 60.0 + 120.0 / (1.0 + std::exp(-(x - dx - 0.5 * width) / 1.5));
            out.at<unsigned char>(y, x) =
                cv::saturate_cast<unsigned char>(edge + 0.1 * (double(texture.at<unsigned char>(y, x)) - 128.0));
        }
    }
    return out;
}

// Points on an edge are tracked (across the edge) but lost with a least
// eigenvalue ratio, while corners keep being tracked: along an edge the end
// point of a real scene's flow slides with where its search started.
TEST_F(FlowFixture, EdgePointsAreLostBelowTheEigenvalueRatio) {
    const double dx = 1.3, dy = 0.8;
    cv::Mat textured = test::texturedImage(320, 240, 7), texturedShifted = test::texturedImage(320, 240, 7, dx, dy);
    cv::Mat edge = faintlyTexturedEdge(320, 240, 0.0, 0.0), edgeShifted = faintlyTexturedEdge(320, 240, dx, dy);
    const std::vector<Feature::Point> edgePoints{{160.0f, 80.0f}, {160.0f, 120.0f}, {160.0f, 160.0f}};
    parameters.opticalFlowSettleSteps = 10;
    // The faint texture must not make the search itself give up.
    parameters.opticalFlowMinEigThreshold = 1e-6;
    const auto track = [&](const cv::Mat &a, const cv::Mat &b, const std::vector<Feature::Point> &points,
                           std::vector<int> &statuses) {
        auto from = pyramids->build(a), to = pyramids->build(b);
        std::vector<Feature::Point> tracked;
        for (const Feature::Point &p : points) tracked.push_back({float(p.x + dx), float(p.y + dy)});
        OpticalFlow::build(parameters)->track(*from, *to, points, tracked, statuses, true, -1);
        return tracked;
    };
    std::vector<int> statuses;
    const auto ends = track(edge, edgeShifted, edgePoints, statuses);
    for (std::size_t i = 0; i < edgePoints.size(); ++i) {
        ASSERT_EQ(statuses[i], Feature::TRACKED) << i;
        EXPECT_NEAR(ends[i].x - edgePoints[i].x, dx, 0.05) << i;
    }

    parameters.opticalFlowMinEigenRatio = 0.1;
    track(edge, edgeShifted, edgePoints, statuses);
    EXPECT_EQ(statuses, std::vector<int>(edgePoints.size(), Feature::LOST));
    const std::vector<Feature::Point> corners = test::cornersWellInside<Feature::Point>(textured, 40);
    ASSERT_GE(corners.size(), 30u);
    track(textured, texturedShifted, corners, statuses);
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), int(Feature::TRACKED)), std::ptrdiff_t(corners.size()) - 2);
}

// The same picture with Gaussian noise of `sigma` grey levels, as a camera adds.
cv::Mat withNoise(const cv::Mat &image, double sigma, unsigned seed) {
    cv::Mat noise(image.size(), CV_32F), out;
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    image.convertTo(out, CV_32F);
    cv::Mat(out + noise).convertTo(out, CV_8U);
    return out;
}

// Along an edge the closing steps barely see where the point is. Undamped,
// ten of them slid such points up to 2.4 px off where they went, from starts
// 0.4 px off; they must keep the point near where it went.
TEST_F(FlowFixture, ClosingStepsDoNotSlideEdgePoints) {
    const double dx = 1.3, dy = 0.8;
    for (double sigma : {0.0, 1.0}) {
        cv::Mat edge = faintlyTexturedEdge(320, 240, 0.0, 0.0), shifted = faintlyTexturedEdge(320, 240, dx, dy);
        if (sigma > 0) {
            edge = withNoise(edge, sigma, 1);
            shifted = withNoise(shifted, sigma, 2);
        }
        auto from = pyramids->build(edge), to = pyramids->build(shifted);
        const std::vector<cv::Mat> &fromLevels = from->withDerivatives();
        const cv::Mat &toImage = to->levels()[0];
        double slide = 0.0;
        for (float y = 40.0f; y < 200.0f; y += 10.0f) {
            // Starts 0.05 px off across the edge, up to 0.4 px off along it.
            for (double along : {-0.4, 0.0, 0.4}) {
                const Feature::Point start{float(160.0 + dx + 0.05), float(y + dy + along)};
                Feature::Point end = start;
                ASSERT_TRUE(tracker::refineFlow(fromLevels[0], fromLevels[1], toImage, {160.0f, y}, end, 21, 10));
                EXPECT_NEAR(end.x, 160.0 + dx, 0.05) << sigma << " " << y;
                slide = std::max(slide, std::abs(double(end.y) - (y + dy)));
            }
        }
        EXPECT_LT(slide, 1.0) << sigma;
    }
}

TEST_F(FlowFixture, AdaptiveThresholdFollowsTheTrackedFraction) {
    cv::Mat image = test::texturedImage(160, 120, 5);
    auto pyramid = pyramids->build(image);
    std::vector<Feature::Point> points = test::cornersWellInside<Feature::Point>(image, 1), tracked;
    ASSERT_EQ(points.size(), 1u);
    // The point's own minimum eigenvalue, as OpenCV measures it.
    std::vector<cv::Point2f> cvPoints{{points[0].x, points[0].y}}, cvTracked;
    std::vector<unsigned char> cvStatus;
    std::vector<float> minEigenvalue;
    cv::calcOpticalFlowPyrLK(pyramid->withDerivatives(), pyramid->levels(), cvPoints, cvTracked, cvStatus,
                             minEigenvalue, cv::Size(11, 11), 3, cv::TermCriteria(3, 20, 0.03),
                             cv::OPTFLOW_LK_GET_MIN_EIGENVALS);
    // Call k runs with 0.001 * 1.1^(k - 1) while the point keeps being tracked.
    int expectedLoss = 1 + static_cast<int>(std::ceil(std::log(minEigenvalue[0] / 0.001) / std::log(1.1)));

    std::vector<int> statuses, history;
    for (bool adaptive : {false, true}) {
        parameters.opticalFlowAdaptiveThreshold = adaptive;
        auto flow = OpticalFlow::build(parameters);
        history.clear();
        for (int call = 0; call < expectedLoss + 4; ++call) {
            flow->track(*pyramid, *pyramid, points, tracked, statuses, false, -1);
            history.push_back(statuses[0]);
        }
        std::vector<int> expected(history.size(), Feature::TRACKED);
        if (adaptive) {
            // Lost once the threshold passes the eigenvalue, then the lowered
            // threshold lets it through again: the two alternate.
            for (std::size_t k = expectedLoss - 1; k < expected.size(); k += 2) expected[k] = Feature::LOST;
        }
        EXPECT_EQ(history, expected) << "adaptive " << adaptive;
    }
}

} // namespace
