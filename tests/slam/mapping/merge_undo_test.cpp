#include "slam/mapping/merge_undo.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/deduplicator.h"
#include "slam/mapping/map_search.h"

#include "support/map_comparison.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int PENDING = 9;

// Stored key frames 1..4 and a pending key frame 9. Each point's
// observations and descriptors are told apart by their values; every key
// frame lists its points in an order that is not the order of their ids, so
// that a point put back at the end of a list shows.
std::unique_ptr<slam::Map> undoMap() {
    auto map = slam::Map::build();
    map->addCamera(0);
    for (int k = 1; k <= 4; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.time = k;
        keyFrame.pose =
            util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(k, 0.5 * k, 0.0), Eigen::Quaterniond::Identity());
        if (k > 1) map->setPreviousKeyFrame(k, k - 1);
    }
    map->beginNewKeyFrame(PENDING).previous = &map->keyFrame(4, false);
    // Point id -> observing key frames, in the order the observations are added.
    const std::vector<std::pair<int, std::vector<int>>> points = {
        {40, {1, 2, 3}}, {30, {1, 2, 4}}, {20, {1, 3, 4}}, {10, {3, PENDING}},
        {11, {PENDING}}, {12, {PENDING}}, {50, {1, 4}},    {5, {2, 3}},
    };
    for (const auto &[id, observers] : points) {
        map->addMapPoint(id).position = Eigen::Vector3d(id, -id, 0.25 * id);
        for (int d = 0; d < 2; ++d) {
            slam::DescriptorObservationBase keyPoint;
            keyPoint.values = {float(id), float(d), 0.5f, 1.0f + d, 0.1f * id};
            const std::array<std::uint8_t, 4> bytes = {std::uint8_t(id), std::uint8_t(d), 7, 9};
            map->addDescriptorObservation(id, keyPoint, bytes.data(), bytes.size());
        }
        for (int k : observers) {
            slam::Observation &o = map->addObservation(k, id);
            o.depth = float(10 * k) + float(id) / 100.0f;
            o.useDepth = k % 2 == 0;
            o.measurements.push_back({0, float(id), float(k)});
        }
    }
    return map;
}

cv::DMatch fold(int keep, int old) { return cv::DMatch(keep, old, 0.0f); }

// The merge, then what else happens before the undo (nothing, or what the
// pose optimiser does to the pending key frame's outliers), then the undo.
TEST(MergeUndo, MergingThenUndoingGivesBackTheMapBitForBit) {
    struct Case {
        std::string name;
        std::vector<cv::DMatch> matches;
        std::function<void(slam::Map &)> between;
    };
    const std::vector<Case> cases = {
        // Key frame 3 already observes the kept point 10.
        {"one old point", {fold(10, 20)}, nullptr},
        // 30 goes to 20, then 20 (with what it gained) to 10.
        {"a chain", {fold(10, 20), fold(20, 30)}, nullptr},
        {"a chain given the other way round", {fold(20, 30), fold(10, 20)}, nullptr},
        {"one old point into two kept points", {fold(11, 40), fold(12, 40)}, nullptr},
        {"several old points", {fold(10, 20), fold(11, 30), fold(12, 50)}, nullptr},
        {"a match of a point with itself", {fold(10, 10), fold(11, 40)}, nullptr},
        // Dropping the pending key frame's observation would leave the
        // kept point to the old key frames.
        {"the kept point's observation by the pending key frame dropped",
         {fold(11, 40), fold(12, 30)},
         [](slam::Map &map) { map.removeObservation(PENDING, 11); }},
        {"the kept point moved", {fold(10, 20)}, [](slam::Map &map) { map.mapPoint(10).position.x() += 1.0; }},
    };
    const odometry::ParametersSlam parameters;
    const auto deduplicator = slam::Deduplicator::build(parameters);
    const auto undo = slam::MergeUndo::build();
    const auto original = undoMap();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = undoMap();
        undo->record(*map, c.matches);
        deduplicator->mergeMapPoints(*map, c.matches);
        ASSERT_NE(test::mapDifference(*map, *original), "") << "the merge changed nothing";
        if (c.between) c.between(*map);
        undo->restore(*map);
        slam::MapSearch::build()->fullConsistencyCheck(*map);
        EXPECT_EQ(test::mapDifference(*map, *original), "");
        // The pending key frame leaves nothing behind.
        map->discardNewKeyFrame();
        auto reference = undoMap();
        reference->discardNewKeyFrame();
        EXPECT_EQ(test::mapDifference(*map, *reference), "");
        EXPECT_FALSE(map->hasMapPoint(11));
    }
}

TEST(MergeUndo, AForgottenRecordLeavesTheMergeAndANewRecordReplacesTheOld) {
    const odometry::ParametersSlam parameters;
    const auto deduplicator = slam::Deduplicator::build(parameters);
    const auto undo = slam::MergeUndo::build();
    auto map = undoMap();
    undo->record(*map, {fold(10, 20)});
    deduplicator->mergeMapPoints(*map, {fold(10, 20)});
    undo->forget();
    undo->restore(*map);
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 3, 4, PENDING}));

    // Undoing the second merge goes back to the state after the first.
    auto afterFirst = undoMap();
    deduplicator->mergeMapPoints(*afterFirst, {fold(10, 20)});
    undo->record(*map, {fold(11, 30)});
    deduplicator->mergeMapPoints(*map, {fold(11, 30)});
    undo->restore(*map);
    EXPECT_EQ(test::mapDifference(*map, *afterFirst), "");
}

} // namespace
