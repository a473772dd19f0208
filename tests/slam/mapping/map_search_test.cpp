/*
 * Builds a map of four key frames with fixed observation lists and checks the map queries against
 * results worked out from those lists. Covisible key frames and points reached through neighbours
 * are reported by callback; small helpers gather them into vectors, so order and repeats are
 * compared as well as content. The following key frames and the nearest key frame come back as
 * pointers and are compared by id. A pending key frame 5 is added where a test shows whether a
 * query takes it into account.
 */
#include "slam/mapping/map_search.h"

#include "slam/map/map.h"
#include "support/exception_message.h"
#include "util/sensors/point_cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Key frames 1..4 and the points they observe, in this order:
//   1: 16 10 11 12      2: 13 10 11      3: 16 14      4: 15
// so 1 shares two points with 2 and one with 3, and 4 shares none.
std::unique_ptr<slam::Map> searchNeighbourhoodMap() {
    auto map = slam::Map::build();
    const std::vector<std::vector<int>> observed = {{16, 10, 11, 12}, {13, 10, 11}, {16, 14}, {15}};
    // Points are stored by rising id but observed in the listed order, so a query that sorted by
    // id would give a different result from one that keeps the observation order.
    for (int id = 10; id <= 16; ++id) map->addMapPoint(id);
    for (int k = 1; k <= 4; ++k) {
        map->addKeyFrame(k);
        for (int point : observed[std::size_t(k - 1)]) map->addObservation(k, point);
    }
    return map;
}

std::vector<int> searchCovisible(slam::MapSearch &search, const slam::Map &map, int keyFrameId, int minShared) {
    std::vector<int> ids;
    search.findCovisibleKeyFrames(
        map, map.keyFrame(keyFrameId, true), [&](int id) { ids.push_back(id); }, minShared);
    return ids;
}

std::vector<int> searchSecondNeighbours(slam::MapSearch &search, const slam::Map &map, int keyFrameId, bool includeOwn,
                                        int minShared) {
    std::vector<int> ids;
    search.findSecondNeighborMapPoints(
        map, map.keyFrame(keyFrameId, true), [&](int id) { ids.push_back(id); }, includeOwn, minShared);
    return ids;
}

TEST(MapSearch, CovisibleKeyFramesAscendWithTheirSharedCount) {
    auto map = searchNeighbourhoodMap();
    auto search = slam::MapSearch::build();
    struct Case {
        int keyFrame;
        int minShared;
        std::vector<int> expected;
    };
    // minShared is an inclusive lower limit. Key frame 1 shares 10 and 11 with key frame 2 and
    // only 16 with 3, so a limit of 1 keeps both, 2 drops key frame 3, and 3 leaves none.
    const std::vector<Case> cases = {
        // Point 16 (seen by 3) comes first in 1's list; the calls still ascend.
        {1, 0, {2, 3}},
        {1, 1, {2, 3}},
        {1, 2, {2}},
        {1, 3, {}},
        {3, 0, {1}},
        // Sharing nothing gives nothing, even with minShared 0.
        {4, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key frame " << c.keyFrame << " minShared " << c.minShared);
        EXPECT_EQ(searchCovisible(*search, *map, c.keyFrame, c.minShared), c.expected);
    }
}

TEST(MapSearch, SecondNeighbourPointsComeOncePerNeighbourInObservationOrder) {
    auto map = searchNeighbourhoodMap();
    auto search = slam::MapSearch::build();
    struct Case {
        int keyFrame;
        bool includeOwn;
        int minShared;
        std::vector<int> expected;
    };
    // For key frame 1 the neighbours are 2 and then 3, which gives 13 10 11 followed by 16 14.
    // Without its own points 10, 11 and 16 drop out and 13 14 remain. A minShared of 2 leaves key
    // frame 2 as the only neighbour.
    const std::vector<Case> cases = {
        // 12 is seen by 1 alone: reported by no neighbour.
        {1, true, 1, {13, 10, 11, 16, 14}},
        {1, false, 1, {13, 14}},
        {1, true, 2, {13, 10, 11}},
        {2, false, 1, {16, 12}},
        {4, true, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key frame " << c.keyFrame << " includeOwn " << c.includeOwn);
        EXPECT_EQ(searchSecondNeighbours(*search, *map, c.keyFrame, c.includeOwn, c.minShared), c.expected);
    }
}

TEST(MapSearch, NextKeyFramesAreTheFollowingStoredOnesUpToTheCount) {
    auto map = searchNeighbourhoodMap();
    // The pending key frame is there to be left out: asking for 10 after key frame 2 gives 3 and
    // 4, and key frame 4 has no follower. A count of 0 or less gives an empty result.
    map->beginNewKeyFrame(5);
    auto search = slam::MapSearch::build();
    struct Case {
        int keyFrame;
        int maxCount;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {1, 2, {2, 3}}, {2, 10, {3, 4}}, {1, 0, {}}, {1, -1, {}}, {4, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key frame " << c.keyFrame << " maxCount " << c.maxCount);
        std::vector<int> ids;
        for (const slam::KeyFrame *k : search->nextKeyFrames(*map, map->keyFrame(c.keyFrame, false), c.maxCount))
            ids.push_back(k->id);
        EXPECT_EQ(ids, c.expected);
    }
}

// A cloud of one point whose centre is that point. The centre is in the key frame's own
// coordinates, so the pose still moves it.
std::shared_ptr<util::PointCloud> searchCloudAround(const Eigen::Vector3f &centre) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {centre};
    cloud->center = centre;
    return cloud;
}

// No rotation, so the cloud centre in the map is simply the translation plus the centre in the
// cloud.
util::SE3d searchShifted(const Eigen::Vector3d &translation) {
    return util::SE3d::fromTranslationQuaternion(translation, Eigen::Quaterniond::Identity());
}

TEST(MapSearch, NearestKeyFrameIsStrictlyWithinTheDistanceAndFirstOfEquals) {
    auto map = searchNeighbourhoodMap();
    // Cloud centres in map coordinates: 1 at the origin, 2 at 1 m, 3 and the
    // pending 5 at 0.5 m; 4 has no cloud. Poses move 2 and 5, clouds 1 and 3.
    map->keyFrame(1, false).pointCloud = searchCloudAround({0, 0, 0});
    map->keyFrame(2, false).pose = searchShifted({1, 0, 0});
    map->keyFrame(2, false).pointCloud = searchCloudAround({0, 0, 0});
    map->keyFrame(3, false).pointCloud = searchCloudAround({0, 0.5f, 0});
    slam::KeyFrame &pending = map->beginNewKeyFrame(5);
    // Pose and cloud each add -0.25, which puts the centre at z = -0.5. Quarters and halves are
    // exact in floating point, so the tie with key frame 3 at 0.5 is a true one.
    pending.pose = searchShifted({0, 0, -0.25});
    pending.pointCloud = searchCloudAround({0, 0, -0.25f});
    auto search = slam::MapSearch::build();

    struct Case {
        const char *what;
        std::vector<int> ids;
        float maxDistance;
        int expected; // -1: none
    };
    // The distance must be strictly below the limit: key frame 2 at 1 m fails with 1.0 and passes
    // with 1.0001. On a tie the order of the id list decides, not the id.
    const std::vector<Case> cases = {
        {"nearest of two", {2, 3}, 2.0f, 3},
        {"exactly at the distance", {2}, 1.0f, -1},
        {"just inside", {2}, 1.0001f, 2},
        {"zero distance", {3}, 0.0f, -1},
        {"negative distance", {3}, -1.0f, -1},
        {"no ids", {}, 5.0f, -1},
        {"own id ignored", {1, 2}, 2.0f, 2},
        {"no cloud skipped", {4, 2}, 2.0f, 2},
        {"equals: first listed (pending included)", {5, 3}, 2.0f, 5},
        {"equals: first listed", {3, 5}, 2.0f, 3},
    };
    // The query's cloud centre is the origin, so each distance is just the length of the other
    // centre.
    const slam::KeyFrame &query = map->keyFrame(1, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const slam::KeyFrame *nearest = search->findNearestKeyFrame(*map, c.ids, query, c.maxDistance);
        EXPECT_EQ(nearest ? nearest->id : -1, c.expected);
    }
    // An id that is neither stored nor pending throws, even though key frame 2 before it in the
    // list is a valid candidate. This differs from a key frame without a cloud, which is skipped.
    EXPECT_EQ(messageOf<std::out_of_range>([&] {
                  search->findNearestKeyFrame(*map, {2, 99}, query, 2.0f);
              }),
              "invalid map<K, T> key");
    // A query key frame without a cloud has no reference point.
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 3}, map->keyFrame(4, false), 5.0f), nullptr);
}

} // namespace
