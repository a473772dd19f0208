// The bundle adjuster's selections (which key frames and map points are
// free or fixed), its clean-up after a solve, and its global solve against
// the true scene.

#include "optimization_fixtures.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/map_optimizer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace optimizationtest;
using slam::BundleAdjuster;

// Key frames at the given x positions (ids 1, 2, ...), each seeing every one
// of 12 points exactly with both cameras.
std::unique_ptr<slam::Map> rowOfKeyFrames(const std::vector<double> &x) {
    auto map = slam::Map::build();
    addStereoCameras(*map, 0.1);
    for (std::size_t i = 0; i < x.size(); ++i) {
        addKeyFrame(*map, int(i) + 1, poseAt({x[i], 0, 0}, {0, 0, 0}));
        if (i > 0) map->setPreviousKeyFrame(int(i) + 1, int(i));
    }
    for (int p = 1; p <= 12; ++p) {
        map->addMapPoint(p).position = Eigen::Vector3d(0.3 * (p % 4) - 0.4, 0.2 * (p % 3) - 0.2, 4.0 + 0.1 * p);
        for (std::size_t i = 0; i < x.size(); ++i) observe(*map, int(i) + 1, p, {0, 1}, false);
    }
    return map;
}

// Adds key frames at the given x positions after the newest, each seeing
// every point of the row exactly.
void extendRow(slam::Map &map, const std::vector<double> &x) {
    int id = map.keyFramesReversed().begin()->id;
    for (double position : x) {
        addKeyFrame(map, id + 1, poseAt({position, 0, 0}, {0, 0, 0}));
        map.setPreviousKeyFrame(id + 1, id);
        ++id;
        for (int p = 1; p <= 12; ++p) observe(map, id, p, {0, 1}, false);
    }
}

std::vector<double> evenRow(int count) {
    std::vector<double> x;
    for (int i = 0; i < count; ++i) x.push_back(0.1 * i);
    return x;
}

struct Selection {
    std::set<int> free, fixed;
};

Selection keyFramesOfLastSlice(const BundleAdjuster &ba, const slam::Map &map) {
    Selection s;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        if (!ba.lastSliceHasKeyFrame(k.id)) continue;
        (ba.lastSliceFixesKeyFrame(k.id) ? s.fixed : s.free).insert(k.id);
    }
    return s;
}

// Automatic adapter choice, made the sliding-window solver.
odometry::Parameters baParameters(bool visualOnly) {
    odometry::Parameters parameters = visualOnly ? visualOnlyParameters() : odometry::Parameters();
    parameters.slam.useSlidingWindowSolver = true;
    return parameters;
}

odometry::Parameters localParameters() {
    odometry::Parameters parameters = baParameters(true);
    parameters.slam.useLocalBa = true;
    return parameters;
}

TEST(BundleAdjuster, LocalAdjustmentIsOffByDefault) {
    auto map = rowOfKeyFrames(evenRow(6));
    map->keyFrame(6, false).pose = poseAt({0.6, 0.05, 0}, {0, 0, 0});
    auto ba = BundleAdjuster::build(baParameters(false));
    EXPECT_EQ(ba->localBundleAdjustment(*map, 0, {}), BundleAdjuster::NOT_OPTIMIZED);
    EXPECT_EQ(map->keyFrame(6, false).pose.translation(), Eigen::Vector3d(0.6, 0.05, 0));
    EXPECT_FALSE(ba->lastSliceHasKeyFrame(6));
}

TEST(BundleAdjuster, SelectsTheLocalWindowAndItsFixedNeighbours) {
    struct Case {
        const char *name;
        std::vector<double> x;
        int minKeyFrameId;
        std::uint32_t maxFixed;
        Selection expected;
    };
    // Key frame 2 lies next to the newest (10), 5 is the next nearest.
    std::vector<double> shuffled = evenRow(10);
    shuffled[1] = 0.92;
    const Case cases[] = {
        // Every candidate fits: taken by ascending id.
        {"window of 4", evenRow(10), 0, 6, {{7, 8, 9, 10}, {1, 2, 3, 4, 5, 6}}},
        // Too many candidates: the nearest to the newest first.
        {"nearest candidates", shuffled, 0, 3, {{7, 8, 9, 10}, {2, 5, 6}}},
        // Key frames below the minimum id end the walk, the newest aside.
        {"minimum id 9", evenRow(10), 9, 1, {{9, 10}, {8}}},
        // A map no larger than the window runs the global selection.
        {"map of window size", evenRow(4), 0, 6, {{2, 3, 4}, {1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = localParameters();
        parameters.slam.localBaFixedKeyFrames = c.maxFixed;
        auto ba = BundleAdjuster::build(parameters);
        auto map = rowOfKeyFrames(c.x);
        EXPECT_NE(ba->localBundleAdjustment(*map, c.minKeyFrameId, {}), BundleAdjuster::FAILED);
        const Selection s = keyFramesOfLastSlice(*ba, *map);
        EXPECT_EQ(s.free, c.expected.free);
        EXPECT_EQ(s.fixed, c.expected.fixed);
    }
}

// A revisited place: every point of the row is seen by every key frame, so
// each point has far more observers in the slice than the window needs.
TEST(BundleAdjuster, ALocalAdjustmentStatesOnlyTheNewestObserversOfAPoint) {
    struct Case {
        std::uint32_t cap;
        std::set<int> observers;
    };
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // The window (7 to 10) and the two newest of its fixed neighbours.
        {6, {5, 6, 7, 8, 9, 10}},
        {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cap);
        odometry::Parameters parameters = localParameters();
        parameters.slam.localBaMaxObservers = c.cap;
        auto ba = BundleAdjuster::build(parameters);
        auto map = rowOfKeyFrames(evenRow(10));
        // The newest key frame drifted off the pose its observations were made from.
        map->keyFrame(10, false).pose = poseAt({0.93, 0.02, -0.01}, {0.005, 0, 0});
        ASSERT_EQ(ba->localBundleAdjustment(*map, 0, {}), BundleAdjuster::OPTIMIZED);
        std::map<int, std::set<int>> observersOfPoint;
        ba->mapOptimizer().classifyReprojections(
            *map, [&](int keyFrameId, int mapPointId, int, bool) { observersOfPoint[mapPointId].insert(keyFrameId); });
        ASSERT_EQ(observersOfPoint.size(), 12u);
        for (const auto &[point, observers] : observersOfPoint) EXPECT_EQ(observers, c.observers) << point;
        // Still held by fixed observers, the window comes back to the truth
        // (from 3 cm off).
        EXPECT_LT((map->keyFrame(10, false).pose.translation() - Eigen::Vector3d(0.9, 0, 0)).norm(), 1e-3);
        // A later global adjustment states every observer again.
        EXPECT_NE(ba->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
        std::set<int> all;
        ba->mapOptimizer().classifyReprojections(*map, [&](int keyFrameId, int mapPointId, int, bool) {
            if (mapPointId == 1) all.insert(keyFrameId);
        });
        EXPECT_EQ(all.size(), 10u);
    }
}

TEST(BundleAdjuster, GlobalSelectionAnchorsTheFirstKeyFrame) {
    for (bool inertial : {false, true}) {
        SCOPED_TRACE(inertial ? "with a velocity block" : "without");
        auto ba = BundleAdjuster::build(baParameters(false));
        auto map = rowOfKeyFrames(evenRow(3));
        if (inertial) map->addSpeedAndBias(1);
        const slam::MapSlice &slice = ba->prepareGlobalSlice(*map);
        EXPECT_EQ(ba->isLastReferenceKeyFrame(1), inertial);
        EXPECT_EQ(ba->lastSliceFixesKeyFrame(1), !inertial);
        EXPECT_FALSE(slice.inertialGauge);
        EXPECT_EQ(slice.gaugeKeyFrameId, inertial ? 1 : -1);
        // A disabled anchor fixes nothing.
        ba->disableFirstKeyFrameAnchor();
        EXPECT_FALSE(ba->prepareGlobalSlice(*map).fixed.count({slam::VariableId::KEY_FRAME, 1}));
    }
}

TEST(BundleAdjuster, VioSelectionWithoutFixedKeyFramesIsTheGlobalOne) {
    StereoScene a(5, 40, 0.001, 11), b(5, 40, 0.001, 11);
    auto global = BundleAdjuster::build(baParameters(true));
    auto vio = BundleAdjuster::build(baParameters(true));
    EXPECT_EQ(global->globalBundleAdjustment(*a.map), vio->vioBundleAdjustment(*b.map, {}, {}));
    for (int id = 1; id <= 5; ++id) {
        EXPECT_EQ(a.map->keyFrame(id, false).pose.translation(), b.map->keyFrame(id, false).pose.translation());
        EXPECT_EQ(global->lastSliceFixesKeyFrame(id), vio->lastSliceFixesKeyFrame(id));
    }
}

TEST(BundleAdjuster, ALoopAdjustmentFreesOnlyTheKeyFramesSinceTheLastOne) {
    struct Case {
        const char *name;
        bool sinceLastLoop;
        int secondLoopKeyFrame;
        Selection expected;
    };
    // The first loop (key frames 1..10, back to 3) frees 4..10; the second
    // comes after key frames 11..14 were added.
    const Case cases[] = {
        {"back past the last loop", true, 5, {{11, 12, 13, 14}, {5, 10}}},
        {"the whole way back", false, 5, {{6, 7, 8, 9, 10, 11, 12, 13, 14}, {5}}},
        {"a loop after the last one", true, 12, {{13, 14}, {12}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = baParameters(true);
        parameters.slam.loopBaSinceLastLoop = c.sinceLastLoop;
        auto ba = BundleAdjuster::build(parameters);
        auto map = rowOfKeyFrames(evenRow(10));
        EXPECT_NE(ba->loopClosureBundleAdjustment(*map, 3), BundleAdjuster::FAILED);
        const Selection first = keyFramesOfLastSlice(*ba, *map);
        EXPECT_EQ(first.free, (std::set<int>{4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(first.fixed, std::set<int>{3});
        extendRow(*map, {1.0, 1.1, 1.2, 1.3});
        EXPECT_NE(ba->loopClosureBundleAdjustment(*map, c.secondLoopKeyFrame), BundleAdjuster::FAILED);
        const Selection second = keyFramesOfLastSlice(*ba, *map);
        EXPECT_EQ(second.free, c.expected.free);
        EXPECT_EQ(second.fixed, c.expected.fixed);
    }
}

TEST(BundleAdjuster, ALoopAdjustmentBringsTheKeyFramesSinceTheLastOneBackToTheTruth) {
    StereoScene scene(12, 120, 0.2 / 500, 7);
    odometry::Parameters parameters = baParameters(true);
    parameters.slam.loopBaSinceLastLoop = true;
    auto ba = BundleAdjuster::build(parameters);
    ASSERT_EQ(ba->loopClosureBundleAdjustment(*scene.map, 1), BundleAdjuster::OPTIMIZED);
    ASSERT_LT(scene.largestPositionError(), 0.01);
    // Two more key frames, drifted off their true poses.
    for (int id : {13, 14}) {
        const util::SE3d truth = poseAt({0.1 * (id - 1), 0, 0}, {0, 0.01, 0});
        scene.truePoses.push_back(truth);
        addKeyFrame(*scene.map, id, truth);
        scene.map->setPreviousKeyFrame(id, id - 1);
        // Seen exactly, from the true points.
        for (int p = 1; p <= 120; ++p) {
            slam::MapPoint &point = scene.map->mapPoint(p);
            const Eigen::Vector3d adjusted = point.position;
            point.position = scene.truePoints[p - 1];
            observe(*scene.map, id, p, {0, 1}, false);
            point.position = adjusted;
        }
        scene.map->keyFrame(id, false).pose = poseAt({0.04, -0.03, 0.02}, {0.01, 0, 0}) * truth;
    }
    std::vector<util::SE3d> before;
    for (int id = 1; id <= 12; ++id) before.push_back(scene.map->keyFrame(id, false).pose);
    ASSERT_GT(scene.largestPositionError(), 0.04);
    EXPECT_EQ(ba->loopClosureBundleAdjustment(*scene.map, 4), BundleAdjuster::OPTIMIZED);
    EXPECT_LT(scene.largestPositionError(), 0.01);
    for (int id = 1; id <= 12; ++id) {
        EXPECT_EQ(scene.map->keyFrame(id, false).pose.matrix(), before[id - 1].matrix()) << id;
    }
    // Found again before a new key frame: nothing left to bring into line.
    const util::SE3d newest = scene.map->keyFrame(14, false).pose;
    EXPECT_EQ(ba->loopClosureBundleAdjustment(*scene.map, 4), BundleAdjuster::NOT_OPTIMIZED);
    EXPECT_EQ(scene.map->keyFrame(14, false).pose.matrix(), newest.matrix());
}

TEST(BundleAdjuster, RemovesOutliersAndPointsNoLongerUsable) {
    auto map = rowOfKeyFrames(evenRow(3));
    // Point 13: seen by two key frames, one of them far off the point.
    map->addMapPoint(13).position = Eigen::Vector3d(0.1, 0.1, 5);
    observe(*map, 1, 13, {0, 1}, false);
    observe(*map, 2, 13, {0, 1}, false).measurements[0].x += 0.3f;
    // Point 14: behind the key frames, seen consistently by all three.
    map->addMapPoint(14).position = Eigen::Vector3d(0.2, 0, -4);
    for (int k = 1; k <= 3; ++k) observe(*map, k, 14, {0, 1}, false);
    auto ba = BundleAdjuster::build(baParameters(true));
    EXPECT_NE(ba->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
    EXPECT_FALSE(map->hasMapPoint(13));
    EXPECT_FALSE(map->hasMapPoint(14));
    EXPECT_EQ(map->mapPointCount(), 12u);
}

TEST(BundleAdjuster, KeepsMeasuredDepthsAndRefreshesEstimatedOnes) {
    auto map = rowOfKeyFrames(evenRow(3));
    slam::Observation &measured = map->observation(2, 1);
    measured.useDepth = true;
    measured.depth = 7.5f;
    map->observation(3, 1).depth = 1.0f;
    auto ba = BundleAdjuster::build(baParameters(true));
    ba->disableFirstKeyFrameAnchor();
    EXPECT_NE(ba->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
    EXPECT_EQ(map->observation(2, 1).depth, 7.5f);
    // Distance from the first measurement's camera (camera 0).
    const Eigen::Vector3d c = map->keyFrame(3, false).pose.inverse() * map->mapPoint(1).position;
    EXPECT_NEAR(map->observation(3, 1).depth, c.norm(), 1e-5);
}

TEST(BundleAdjuster, GlobalAdjustmentRecoversTheTrueStereoScene) {
    StereoScene scene(10, 200, 0.5 / 500, 5);
    ASSERT_GT(scene.largestPositionError(), 0.02);
    auto ba = BundleAdjuster::build(baParameters(true));
    EXPECT_EQ(ba->globalBundleAdjustment(*scene.map), BundleAdjuster::OPTIMIZED);
    EXPECT_LT(scene.largestPositionError(), 0.01);
    EXPECT_TRUE(ba->lastSliceFixesKeyFrame(1));
}

} // namespace
