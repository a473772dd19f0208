/*
 * Folds map points into one another with `mergeMapPoints` and checks which key frames observe the
 * survivors. Each test starts from the same four linked key frames, plants points whose
 * observations carry recognisable numbers, and hands the merge a list of (kept, old) pairs. A
 * consistency check over the whole map follows each merge, before the test reads anything back.
 * The cases run from a plain pair through a shared old point, an empty list and a self-match to
 * chains and cycles.
 */
#include "slam/mapping/deduplicator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Key frames 1..4; point `id` observed by the given key frames, each
// observation's depth telling key frame and point apart (10 * k + id / 10).
std::unique_ptr<slam::Map> dedupMap() {
    auto map = slam::Map::build();
    for (int k = 1; k <= 4; ++k) {
        map->addKeyFrame(k).time = k;
        if (k > 1) map->setPreviousKeyFrame(k, k - 1);
    }
    return map;
}

void dedupPoint(slam::Map &map, int id, const std::vector<int> &observers) {
    map.addMapPoint(id);
    for (int k : observers) {
        slam::Observation &o = map.addObservation(k, id);
        // Key frame 1 seeing point 20 gets 10 + 2 = 12, key frame 3 seeing point 10 gets 30 + 1 =
        // 31, so a depth read after the merge shows which observation it came from.
        o.depth = float(10 * k) + float(id) / 10.0f;
        o.measurements.push_back({k, float(id), float(k)});
    }
}

// The kept point travels as `queryIdx` and the old one as `trainIdx`; swapping them would reverse
// the merge.
cv::DMatch dedupMatch(int keep, int old) { return cv::DMatch(keep, old, 0.0f); }

void dedupMergeInto(slam::Map &map, const std::vector<cv::DMatch> &matches) {
    const odometry::ParametersSlam parameters;
    slam::Deduplicator::build(parameters)->mergeMapPoints(map, matches);
    slam::MapSearch::build()->fullConsistencyCheck(map);
}

TEST(Deduplicator, ObservationsOfTheOldPointMoveUnlessTheKeyFrameHasTheKeptOne) {
    auto map = dedupMap();
    dedupPoint(*map, 10, {3});
    dedupPoint(*map, 20, {1, 2, 3});
    dedupMergeInto(*map, {dedupMatch(10, 20)});

    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 2, 3}));
    // Copied: the old point's measurements and depth, under the kept id.
    const slam::Observation &copied = map->observation(1, 10);
    EXPECT_EQ(copied.mapPointId, 10);
    EXPECT_FLOAT_EQ(copied.depth, 12.0f);
    ASSERT_EQ(copied.measurements.size(), 1u);
    EXPECT_FLOAT_EQ(copied.measurements[0].x, 20.0f);
    // Key frame 3 keeps only its own observation of the kept point.
    EXPECT_FLOAT_EQ(map->observation(3, 10).depth, 31.0f);
    EXPECT_EQ(map->observedMapPointIds(3), std::vector<int>{10});
}

TEST(Deduplicator, OneOldPointFoldedIntoTwoGivesItsObservationsToBoth) {
    auto map = dedupMap();
    dedupPoint(*map, 10, {1});
    dedupPoint(*map, 11, {2});
    dedupPoint(*map, 20, {3, 4});
    // Folding 20 into 10 must leave its observations available for the second pair, so 20 can only
    // go once both have been served.
    dedupMergeInto(*map, {dedupMatch(10, 20), dedupMatch(11, 20)});
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(map->sortedObservingKeyFrames(11), (std::vector<int>{2, 3, 4}));
}

TEST(Deduplicator, NoMatchesChangeNothing) {
    auto map = dedupMap();
    dedupPoint(*map, 10, {1, 2});
    dedupPoint(*map, 20, {3});
    dedupMergeInto(*map, {});
    EXPECT_EQ(map->mapPointCount(), 2u);
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 2}));
    EXPECT_EQ(map->sortedObservingKeyFrames(20), std::vector<int>{3});
}

TEST(Deduplicator, APointFoldedIntoItselfStays) {
    auto map = dedupMap();
    dedupPoint(*map, 10, {1, 2});
    // Removing the old point of this pair would remove the kept one as well, so the pair must have
    // no effect.
    dedupMergeInto(*map, {dedupMatch(10, 10)});
    ASSERT_TRUE(map->hasMapPoint(10));
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 2}));
}

TEST(Deduplicator, ChainedAndCyclicMatchesLoseNoObservation) {
    struct Case {
        const char *what;
        std::vector<cv::DMatch> matches;
        int survivor;
        std::vector<int> observers;
        std::size_t pointsLeft; // 12 stays when only 10 and 11 are matched
    };
    // Point 10 is seen by key frame 1, 11 by 2, and 12 by 3 and 4, so a lost link shows as missing
    // key frames. In the first case 10 must gather all four, even though 11 is already an old
    // point when its own match with 12 comes up.
    const std::vector<Case> cases = {
        {"a <- b, then b <- c", {dedupMatch(10, 11), dedupMatch(11, 12)}, 10, {1, 2, 3, 4}, 1},
        {"b <- c, then a <- b", {dedupMatch(11, 12), dedupMatch(10, 11)}, 10, {1, 2, 3, 4}, 1},
        {"a <- b, b <- c, c <- a (cycle)",
         {dedupMatch(10, 11), dedupMatch(11, 12), dedupMatch(12, 10)},
         10,
         {1, 2, 3, 4},
         1},
        {"a <- b, b <- a (cycle)", {dedupMatch(10, 11), dedupMatch(11, 10)}, 10, {1, 2}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto map = dedupMap();
        dedupPoint(*map, 10, {1});
        dedupPoint(*map, 11, {2});
        dedupPoint(*map, 12, {3, 4});
        dedupMergeInto(*map, c.matches);
        EXPECT_EQ(map->mapPointCount(), c.pointsLeft);
        ASSERT_TRUE(map->hasMapPoint(c.survivor));
        ASSERT_EQ(map->sortedObservingKeyFrames(c.survivor), c.observers);
        // Each key frame's observation is its own, carried along the chain.
        for (int k : c.observers) EXPECT_EQ(map->observation(k, c.survivor).measurements.at(0).cameraId, k) << k;
    }
}

} // namespace
