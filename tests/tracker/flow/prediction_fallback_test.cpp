/*
 * Checks a tracking step that first searches from each point's own position and searches again
 * from the prediction only where the first result is unusable or too far from that prediction. The
 * first test runs it on real optical flow, to show that tiny differences between predictions do
 * not reach the result. The others replace the search with a scripted function, so that the choice
 * made for each point and the calls behind it can be checked exactly. In every call the tracked
 * vector carries the predictions in and the end positions out.
 */
#include "tracker/flow/prediction_fallback.h"
#include "tracker/records/optical_flow.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/records/image_pyramid.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tracker::Feature;
using tracker::FlowSearch;
using tracker::ImagePyramid;
using tracker::OpticalFlow;
using tracker::PredictionFallbackWork;

// Two predictions a hundred-thousandth of a pixel apart, as two runs whose
// poses differ in their last digits give: the plain predicted search ends
// apart (its stop tests cut the iterations at different places), while with
// the fallback both runs end exactly where the points' own search ends.
TEST(PredictionFallback, PredictionsAFractionOfAPixelApartEndAtTheSamePositions) {
    odometry::ParametersTracker parameters;
    auto pyramids = ImagePyramid::Factory::build(parameters);
    const double dx = 2.37, dy = -1.61;
    cv::Mat first = test::texturedImage(320, 240, 7);
    cv::Mat second = test::texturedImage(320, 240, 7, dx, dy);
    auto from = pyramids->build(first), to = pyramids->build(second);
    const std::vector<Feature::Point> points = test::cornersWellInside<Feature::Point>(first, 60);
    ASSERT_GE(points.size(), 40u);
    auto flow = OpticalFlow::build(parameters);
    const FlowSearch search = [&](const std::vector<Feature::Point> &p, std::vector<Feature::Point> &tracked,
                                  std::vector<int> &statuses, bool useInitialFlow) {
        // The -1 keeps the iteration count of the parameters.
        flow->track(*from, *to, p, tracked, statuses, useInitialFlow, -1);
    };
    // A prediction 0.4 px off the true motion, and the same one nudged.
    std::vector<Feature::Point> a, b;
    // The prediction lies 0.5 px from the true motion, well within the tolerance of 2.0 used
    // below. The points' own ends are therefore kept, and the predictions serve only for the
    // comparison.
    for (const Feature::Point &p : points) {
        a.push_back({float(p.x + dx + 0.4), float(p.y + dy - 0.3)});
        b.push_back({std::nextafter(std::nextafter(a.back().x, 1e9f), 1e9f), a.back().y + 2e-5f});
    }

    std::size_t plainDiffer = 0;
    {
        // The search overwrites its starting positions, so it works on copies; a and b are needed
        // again for the fallback runs.
        std::vector<Feature::Point> ta = a, tb = b;
        std::vector<int> sa, sb;
        search(points, ta, sa, true);
        search(points, tb, sb, true);
        for (std::size_t i = 0; i < points.size(); ++i)
            if (ta[i].x != tb[i].x || ta[i].y != tb[i].y) ++plainDiffer;
    }
    // The fault the fallback mends; without it the test below would show nothing.
    EXPECT_GT(plainDiffer, 0u);

    // Both runs share this object, so the second starts with whatever the first left in it and
    // must still give the same result.
    PredictionFallbackWork work;
    std::vector<Feature::Point> ta = a, tb = b;
    std::vector<int> sa, sb;
    trackWithPredictionFallback(search, points, ta, sa, 2.0, work);
    trackWithPredictionFallback(search, points, tb, sb, 2.0, work);
    EXPECT_EQ(sa, sb);
    // Positions are compared for exact equality between the runs, and only loosely with the true
    // shift.
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(sa[i], Feature::TRACKED) << i;
        EXPECT_EQ(ta[i].x, tb[i].x) << i;
        EXPECT_EQ(ta[i].y, tb[i].y) << i;
        EXPECT_NEAR(ta[i].x - points[i].x, dx, 0.05) << i;
        EXPECT_NEAR(ta[i].y - points[i].y, dy, 0.05) << i;
    }
}

// A scripted search: from its own position a point ends at `own` with
// `ownStatus`; from a prediction it ends at the prediction moved by (0.5, 0)
// with status TRACKED.
struct Scripted {
    Feature::Point own;
    int ownStatus;
};

TEST(PredictionFallback, OnlyPointsTheirOwnSearchLosesOrSendsAwaySearchAgainFromThePrediction) {
    // Every ordered comparison with NaN is false, so a check that merely asks whether the distance
    // exceeds the tolerance would keep such a point.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        Scripted own;
        bool retried;
    };
    const Feature::Point predicted{50.0f, 60.0f};
    // Distances are taken from the prediction (50, 60) with a tolerance of 2.0: (51, 61) is about
    // 1.41 away and kept, (52, 60) is exactly 2 away and still kept, (52.01, 60) is searched
    // again. The lost and outside cases end right on the prediction, so only their status can
    // trigger the second search.
    const std::vector<Case> cases{
        {"own search lands near the prediction", {{51.0f, 61.0f}, Feature::TRACKED}, false},
        {"own search lands just inside the tolerance", {{52.0f, 60.0f}, Feature::TRACKED}, false},
        {"own search lands just beyond the tolerance", {{52.01f, 60.0f}, Feature::TRACKED}, true},
        {"own search lands far away", {{90.0f, 20.0f}, Feature::TRACKED}, true},
        {"own search loses the point", {{50.0f, 60.0f}, Feature::LOST}, true},
        {"own search leaves the image", {{50.0f, 60.0f}, Feature::OUTSIDE}, true},
        {"own search ends at NaN", {{nan, nan}, Feature::TRACKED}, true},
    };
    for (const Case &c : cases) {
        int ownCalls = 0, predictedCalls = 0;
        std::size_t predictedCount = 0;
        const FlowSearch search = [&](const std::vector<Feature::Point> &points, std::vector<Feature::Point> &tracked,
                                      std::vector<int> &statuses, bool useInitialFlow) {
            statuses.assign(points.size(), Feature::TRACKED);
            if (!useInitialFlow) {
                ++ownCalls;
                tracked.assign(points.size(), c.own.own);
                // Indexing the middle point relies on the own search receiving all three points in
                // their original order.
                statuses[1] = c.own.ownStatus;
                // The other two points are found by their own search.
                tracked[0] = {10.0f, 10.0f};
                tracked[2] = {30.5f, 30.0f};
                return;
            }
            ++predictedCalls;
            predictedCount = points.size();
            // Moves whatever start it is given, so the result reveals where the second search
            // began: 50.5 from the prediction, but 90.5 had it begun at the far own end.
            for (Feature::Point &p : tracked) p.x += 0.5f;
        };
        const std::vector<Feature::Point> points{{9.0f, 9.0f}, {49.0f, 59.0f}, {29.0f, 29.0f}};
        // The outer predictions are 0.5 px from their own ends, so those ends must be kept.
        // Searching them again would give x values of 11.0 and 31.5 instead of 10.0 and 30.5.
        std::vector<Feature::Point> tracked{{10.5f, 10.0f}, predicted, {31.0f, 30.0f}};
        std::vector<int> statuses;
        PredictionFallbackWork work;
        trackWithPredictionFallback(search, points, tracked, statuses, 2.0, work);
        EXPECT_EQ(ownCalls, 1) << c.name;
        EXPECT_EQ(predictedCalls, c.retried ? 1 : 0) << c.name;
        // Only the middle point may be passed on, not the whole set.
        if (c.retried) EXPECT_EQ(predictedCount, 1u) << c.name;
        EXPECT_EQ(tracked[0].x, 10.0f) << c.name;
        EXPECT_EQ(tracked[2].x, 30.5f) << c.name;
        // The second search sees this point at index 0, so finding its result at index 1 shows
        // that it was written back to the right place.
        const Feature::Point expected = c.retried ? Feature::Point{50.5f, 60.0f} : c.own.own;
        EXPECT_EQ(tracked[1].x, expected.x) << c.name;
        EXPECT_EQ(tracked[1].y, expected.y) << c.name;
        // A second search also replaces the status, turning LOST or OUTSIDE into TRACKED. The
        // parentheses around the vector keep the preprocessor from splitting the macro argument at
        // its commas.
        EXPECT_EQ(statuses, (std::vector<int>{Feature::TRACKED, c.retried ? Feature::TRACKED : c.own.ownStatus,
                                              Feature::TRACKED}))
            << c.name;
    }
}

TEST(PredictionFallback, APredictionPerPointIsRequired) {
    // This search does nothing and cannot throw, so the error must come from the fallback's own
    // size check.
    const FlowSearch search = [](const std::vector<Feature::Point> &, std::vector<Feature::Point> &, std::vector<int> &,
                                 bool) {};
    std::vector<Feature::Point> points{{1.0f, 1.0f}, {2.0f, 2.0f}}, tracked{{1.0f, 1.0f}};
    std::vector<int> statuses;
    PredictionFallbackWork work;
    EXPECT_EQ(errorOf([&] { trackWithPredictionFallback(search, points, tracked, statuses, 2.0, work); }),
              "Orvanta error: Optical flow got 1 predicted positions for 2 points.");
}

} // namespace
