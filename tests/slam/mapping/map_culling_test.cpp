/*
 * Builds small maps by hand, runs the culler on them and checks by id which map points and key
 * frames survive. cullingChain supplies linked key frames and cullingPoint adds points with chosen
 * observers, with or without descriptors. The tests then call cullKeyFrame for one key frame or
 * cullMap for the whole map. Limits are set in ParametersSlam before the culler is built from it.
 */
#include "slam/mapping/map_culling.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Described points all get the same four bytes, so they differ in whether they have a descriptor,
// not in its content.
const std::uint8_t cullingDescriptor[4] = {1, 2, 3, 4};

// Key frames 1..count, each following the one before.
std::unique_ptr<slam::Map> cullingChain(int count) {
    auto map = slam::Map::build();
    for (int id = 1; id <= count; ++id) {
        map->addKeyFrame(id).time = id;
        // Ids are added in rising order, so the predecessor is already stored when the link is
        // made; key frame 1 has none.
        if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    }
    return map;
}

void cullingPoint(slam::Map &map, int id, const std::vector<int> &observers, bool withDescriptor) {
    map.addMapPoint(id);
    if (withDescriptor) map.addDescriptorObservation(id, slam::DescriptorObservationBase{}, cullingDescriptor, 4);
    for (int keyFrameId : observers) map.addObservation(keyFrameId, id);
}

std::vector<int> cullingPointIds(const slam::Map &map) {
    std::vector<int> ids;
    for (const slam::MapPoint &point : map.mapPoints()) ids.push_back(point.id);
    return ids;
}

TEST(MapCulling, KeyFrameLosesItsLonelyPointsWithoutDescriptorsAndItsKeyPoints) {
    auto map = cullingChain(2);
    // Point 11 alone meets all the conditions for removal: 10 has a descriptor, 12 has a second
    // observer and 13 is not seen by key frame 1.
    cullingPoint(*map, 10, {1}, true);
    cullingPoint(*map, 11, {1}, false);
    cullingPoint(*map, 12, {1, 2}, false);
    cullingPoint(*map, 13, {2}, false);
    map->addFrameKeyPoints(1);
    map->addFrameKeyPoints(2);
    const odometry::ParametersSlam parameters;
    slam::MapCulling::build(parameters)->cullKeyFrame(*map, map->keyFrame(1, false));
    EXPECT_EQ(cullingPointIds(*map), (std::vector<int>{10, 12, 13}));
    EXPECT_FALSE(map->hasFrameKeyPoints(1));
    EXPECT_TRUE(map->hasFrameKeyPoints(2));
    slam::MapSearch::build()->fullConsistencyCheck(*map);
}

TEST(MapCulling, OnlyTheKeyFrameBeyondTheProtectedNewestLosesWeakPoints) {
    struct Case {
        int protectedNewest;
        int keyFrames;
        int culledKeyFrame; // 0: none
    };
    // The culled key frame is keyFrames minus protectedNewest: 6 - 3 gives 3, while key frames 1
    // and 2 keep their weak points. A result of 0 or less means none, and a negative
    // protectedNewest counts as 0.
    const std::vector<Case> cases = {
        {3, 3, 0}, {3, 2, 0}, {3, 4, 1}, {3, 6, 3}, {1, 4, 3}, {0, 4, 4}, {-2, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "protect " << c.protectedNewest << " of " << c.keyFrames);
        auto map = cullingChain(c.keyFrames);
        // In every key frame k: 100k seen once with descriptors, 100k+1 seen
        // once without, 100k+2 seen by k and another key frame with descriptors.
        for (int k = 1; k <= c.keyFrames; ++k) {
            cullingPoint(*map, 100 * k, {k}, true);
            cullingPoint(*map, 100 * k + 1, {k}, false);
            cullingPoint(*map, 100 * k + 2, {k, k == 1 ? 2 : 1}, true);
        }
        odometry::ParametersSlam parameters;
        parameters.mapCullingRounds = c.protectedNewest;
        EXPECT_FALSE(slam::MapCulling::build(parameters)->cullMap(*map));
        for (int k = 1; k <= c.keyFrames; ++k) {
            EXPECT_EQ(map->hasMapPoint(100 * k), k != c.culledKeyFrame) << k;
            EXPECT_TRUE(map->hasMapPoint(100 * k + 1)) << k;
            EXPECT_TRUE(map->hasMapPoint(100 * k + 2)) << k;
        }
    }
}

TEST(MapCulling, MinimumObserverCountDecidesForPointsWithDescriptors) {
    auto map = cullingChain(5);
    cullingPoint(*map, 10, {2, 3, 4}, true);
    cullingPoint(*map, 11, {1, 2}, true);
    cullingPoint(*map, 12, {2}, false);
    odometry::ParametersSlam parameters;
    // With a minimum of 3, point 10 with exactly 3 observers stays and 11 with 2 goes; 12 stays
    // with a single observer because it has no descriptors.
    parameters.mapPointMinObservations = 3;
    slam::MapCulling::build(parameters)->cullMap(*map);
    EXPECT_EQ(cullingPointIds(*map), (std::vector<int>{10, 12}));
}

TEST(MapCulling, KeyFrameBoundRemovesTheLowestIdUnlessItIsOff) {
    struct Case {
        unsigned maxKeyFrames;
        int keyFrames;
        bool removed;
    };
    // The pending key frame is not counted: 200 stored plus one pending stay within a bound of
    // 200. One call removes a single key frame, so 7 under a bound of 5 become 6. A bound of 0
    // switches the limit off.
    const std::vector<Case> cases = {{200, 201, true}, {200, 200, false}, {0, 201, false}, {5, 7, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "bound " << c.maxKeyFrames << " with " << c.keyFrames);
        auto map = cullingChain(c.keyFrames);
        cullingPoint(*map, 10, {1, 2}, true);
        map->beginNewKeyFrame(c.keyFrames + 1);
        map->setPreviousKeyFrame(c.keyFrames + 1, c.keyFrames);
        odometry::ParametersSlam parameters;
        parameters.maxKeyFrames = c.maxKeyFrames;
        EXPECT_EQ(slam::MapCulling::build(parameters)->cullMap(*map), c.removed);
        EXPECT_EQ(map->findKeyFrame(1, false) == nullptr, c.removed);
        EXPECT_EQ(map->keyFrameCount(), std::size_t(c.keyFrames - (c.removed ? 1 : 0)));
        EXPECT_NE(map->newKeyFrame(), nullptr);
        slam::MapSearch::build()->fullConsistencyCheck(*map);
    }
}

} // namespace
