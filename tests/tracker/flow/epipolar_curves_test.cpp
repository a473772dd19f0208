/*
 * Checks the curve that a pixel of one camera follows in another as its depth grows, and the
 * matches judged by it. computeEpipolarCurve fills a polyline, isNearPolyline measures a point
 * against it, and checkEpipolarConsistency marks matches that lie off their curve by writing 7
 * into a status list. Most scenes use one pinhole model with a 0.1 m sideways baseline, so
 * expected columns follow from the disparity 50 / z. The last test covers the index shuffle, which
 * stands apart from the curves.
 */
#include "tracker/flow/epipolar_curves.h"

#include "parameters/parameters.h"
#include "support/test_frame.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/records/frame_visualization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

using tracker::Feature;

// The principal point is the centre of the 640 x 480 image, and with equal focal lengths a point
// projects to 500 * X / Z + 320 and 500 * Y / Z + 240.
std::unique_ptr<tracker::Camera> pinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 500.0;
    p.principalPointX = 320.0;
    p.principalPointY = 240.0;
    return tracker::Camera::create(p, 640, 480);
}

// Both frames of a pair get the same camera model, so only their poses set them apart.
class TestFrame : public test::TestFrame {
public:
    explicit TestFrame(int index) : test::TestFrame(640, 480, index) { camera = pinhole(); }
};

TEST(EpipolarCurves, IdenticalCamerasCollapseToTheSourcePixel) {
    auto camera = pinhole();
    std::vector<Feature::Point> curve;
    // With no motion between the cameras, each depth along the ray projects back to the source
    // pixel. The curve still has two points, so the distance test has to cope with a segment of no
    // length.
    tracker::computeEpipolarCurve({100, 50}, *camera, *camera, Eigen::Matrix4d::Identity(), curve, 0.25f);
    ASSERT_EQ(curve.size(), 2u);
    EXPECT_NEAR(curve[0].x, 100.0f, 1e-3f);
    EXPECT_NEAR(curve[1].y, 50.0f, 1e-3f);
    EXPECT_TRUE(tracker::isNearPolyline({100, 50}, curve, 1.0f));
}

TEST(EpipolarCurves, BaselineCurveFollowsTheDisparity) {
    auto camera = pinhole();
    Eigen::Matrix4d aToB = Eigen::Matrix4d::Identity();
    aToB(0, 3) = -0.1; // B 0.1 m to the right of A
    std::vector<Feature::Point> curve;
    tracker::computeEpipolarCurve({300, 200}, *camera, *camera, aToB, curve, 0.25f);
    ASSERT_GE(curve.size(), 8u);
    // Points 0.25 m along the unit ray first, then twice as far each time:
    // disparity 500 * 0.1 / z with z the ray's depth component.
    const double zPerMetre = 500.0 / std::sqrt(20.0 * 20.0 + 40.0 * 40.0 + 500.0 * 500.0);
    // The ray through 300, 200 is 20 and 40 pixels off the centre, so zPerMetre is about 0.996. At
    // 0.25, 0.5 and 1 m the columns are about 99.2, 199.6 and 249.8.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(curve[i].x, 300.0 - 50.0 / (0.25 * double(1 << i) * zPerMetre), 1e-3);
    for (const Feature::Point &p : curve) EXPECT_NEAR(p.y, 200.0f, 1e-3f);
    // Depth 4 m lies on the curve, 3 pixels off it does not at radius 3.
    EXPECT_TRUE(tracker::isNearPolyline({287.5f, 200}, curve, 3.0f));
    // The column for 4 m is 300 - 50 / 4 = 287.5. Three rows below the curve the distance equals
    // the radius, which does not count as near.
    EXPECT_FALSE(tracker::isNearPolyline({287.5f, 203}, curve, 3.0f));
}

TEST(EpipolarCurves, PolylineDistanceIsStrict) {
    const std::vector<Feature::Point> line = {{0, 0}, {10, 0}};
    EXPECT_FALSE(tracker::isNearPolyline({5, 2}, line, 2.0f));
    EXPECT_TRUE(tracker::isNearPolyline({5, 1.99f}, line, 2.0f));
    // Beyond the segment's end only the vertex counts.
    EXPECT_FALSE(tracker::isNearPolyline({12, 1}, line, 2.0f));
    // From 11, 1 the end vertex is about 1.41 away, and from 12, 1 above about 2.24, although both
    // lie just 1 from the extended line.
    EXPECT_TRUE(tracker::isNearPolyline({11, 1}, line, 2.0f));
    // A polyline without points is near nothing, whatever the radius.
    EXPECT_FALSE(tracker::isNearPolyline({0, 0}, {}, 5.0f));
    // A segment of zero length has no direction to project on, so the distance goes to its vertex,
    // here about 4.24.
    EXPECT_FALSE(tracker::isNearPolyline({3, 3}, {{0, 0}, {0, 0}}, 1.0f));
}

TEST(EpipolarCurves, ConsistencyCheckRejectsOffCurveMatches) {
    TestFrame a(0), b(1);
    b.imuToCameraMatrix(0, 3) = -0.1;
    odometry::Parameters parameters;
    const std::vector<Feature::Point> pointsA = {{300, 200}, {300, 200}, {300, 200}};
    const std::vector<Feature::Point> pointsB = {{287.5f, 200}, {287.5f, 210}, {287.5f, 210}};
    // The first pair lies on its curve and the other two are ten rows off. The third keeps its
    // values because status 4 in A exempts it, while status 2 in B does not exempt the second.
    std::vector<int> statusA = {1, 1, 4}, statusB = {1, 2, 1};
    std::vector<Feature::Point> scratch;
    odometry::FrameVisualization visualization;
    parameters.tracker.debugEpipolarView = 3;
    tracker::checkEpipolarConsistency(pointsA, pointsB, a, b, statusA, statusB, scratch, parameters, true,
                                      &visualization);
    EXPECT_EQ(statusA, (std::vector<int>{1, 1, 4}));
    EXPECT_EQ(statusB, (std::vector<int>{1, 7, 1}));
    EXPECT_EQ(visualization.epipolarCurves.size(), 1u);

    // The call above wrote 7 into this list, so it is reset. With the flag false the rejection
    // goes to statusA instead, and the visualization may be null.
    statusB = {1, 2, 1};
    tracker::checkEpipolarConsistency(pointsA, pointsB, a, b, statusA, statusB, scratch, parameters, false, nullptr);
    EXPECT_EQ(statusA, (std::vector<int>{1, 7, 4}));

    statusA = {1, 1, 1};
    statusB = {1, 1, 1};
    // A limit of zero turns the check off. Taken as a radius under the strict comparison, it would
    // reject even matches exactly on their curve.
    parameters.tracker.epipolarMaxDistance = 0.0f;
    tracker::checkEpipolarConsistency(pointsA, pointsB, a, b, statusA, statusB, scratch, parameters, false, nullptr);
    EXPECT_EQ(statusB, (std::vector<int>{1, 1, 1}));

    // An empty status list leaves no pair out, so all three are collected. With 1, 4, 2 the middle
    // pair is skipped, and the count of 2 shows that the earlier entries were replaced, not added
    // to.
    tracker::collectEpipolarCurves(pointsA, pointsB, a, b, {}, visualization, 0.25f);
    EXPECT_EQ(visualization.epipolarSourcePoints.size(), 3u);
    tracker::collectEpipolarCurves(pointsA, pointsB, a, b, {1, 4, 2}, visualization, 0.25f);
    EXPECT_EQ(visualization.epipolarTargetPoints.size(), 2u);
}

TEST(EpipolarCurves, ShuffleIsFisherYatesFromTheEnd) {
    std::vector<std::uint64_t> items(6);
    std::iota(items.begin(), items.end(), 0);
    // Two engines with the same seed give the same draws, so the loop below can replay the
    // shuffle.
    std::mt19937 engine(0), reference(0);
    util::shuffleIndices(items.data(), items.data() + items.size(), engine);
    std::vector<std::uint64_t> expected(6);
    std::iota(expected.begin(), expected.end(), 0);
    // One draw is used per step: the first picks among 6 places, the last among 2. The standard
    // fixes the output of mt19937 but not that of its distributions, so the plain remainder keeps
    // the order equal on every platform.
    for (std::size_t i = 5; i >= 1; --i) std::swap(expected[i], expected[reference() % (i + 1)]);
    EXPECT_EQ(items, expected);
    std::uint64_t single = 7;
    util::shuffleIndices(&single, &single + 1, engine);
    EXPECT_EQ(single, 7u);
}

} // namespace
