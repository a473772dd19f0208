/*
 * Checks which variables of a map a slice builder selects, in what order, and which of them it
 * marks as fixed. Each test makes a small map with observedPoints, gives it to the builder with
 * reset, adds entries, may then narrow them by pruning, dropping or ranking, and reads the result
 * through build. The builder can read the map only between reset and build, whereas narrowing by
 * pruning works on the entries already chosen. Entry lists are compared whole, so order and
 * repeated entries are part of the expected behaviour.
 */
#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Entries = std::vector<slam::VariableId>;
constexpr int SLICE_POINT = slam::VariableId::MAP_POINT, SLICE_KEY_FRAME = slam::VariableId::KEY_FRAME;

// Key frames and the map points each observes.
std::unique_ptr<slam::Map> observedPoints(const std::vector<std::pair<int, std::vector<int>>> &keyFrames) {
    auto map = slam::Map::build();
    for (const auto &[keyFrame, points] : keyFrames) {
        map->addKeyFrame(keyFrame);
        for (int point : points) {
            // A point named by several key frames is created at its first mention and afterwards
            // just gains observers: {1, {5}}, {4, {5}} makes one point with two. Observations get
            // no measurements here, and points no descriptors; tests that need them add them.
            if (!map->hasMapPoint(point)) map->addMapPoint(point);
            map->addObservation(keyFrame, point);
        }
    }
    return map;
}

TEST(MapSliceBuilder, PruneWithoutMinimumOnlyMovesKeyFramesToTheFront) {
    auto map = observedPoints({{1, {5}}, {2, {6}}});
    auto builder = slam::MapSlice::builder();
    builder->reset(*map).addMapPointsOfKeyFrame(1).addKeyFrame(1).addMapPointsOfKeyFrame(2).addKeyFrame(2);
    slam::MapSlice slice;
    builder->build(slice);
    EXPECT_EQ(slice.entries, (Entries{{SLICE_POINT, 5}, {SLICE_KEY_FRAME, 1}, {SLICE_POINT, 6}, {SLICE_KEY_FRAME, 2}}));
    // A minimum of 0 removes nothing but still reorders. The result is what swapping each key
    // frame with the entry at the next front place gives: 5, K1, 6, K2 becomes K1, 5, 6, K2 and
    // then K1, K2, 6, 5. The order of the points among themselves is therefore not kept.
    builder->pruneMapPoints(0).build(slice);
    EXPECT_EQ(slice.entries, (Entries{{SLICE_KEY_FRAME, 1}, {SLICE_KEY_FRAME, 2}, {SLICE_POINT, 6}, {SLICE_POINT, 5}}));
}

TEST(MapSliceBuilder, PruneKeepsFixedPointsAndThoseSeenByEnoughSliceKeyFrames) {
    // Key frame 3 is not in the slice: its observations do not count.
    auto map = observedPoints({{1, {5, 6, 7}}, {2, {7}}, {3, {6}}});
    auto builder = slam::MapSlice::builder();
    builder->reset(*map).addKeyFrame(1).addKeyFrame(2).addMapPoints({}).setFixed({SLICE_POINT, 5}, true);
    // Point 7 has two observers in the slice and stays. Point 6 has two in the map but just key
    // frame 1 in the slice, so it goes. Point 5 has one as well and stays because it is fixed.
    builder->pruneMapPoints(2);
    slam::MapSlice slice;
    builder->build(slice);
    EXPECT_EQ(slice.entries, (Entries{{SLICE_KEY_FRAME, 1}, {SLICE_KEY_FRAME, 2}, {SLICE_POINT, 5}, {SLICE_POINT, 7}}));
    EXPECT_TRUE(builder->hasMapPoint(5));
    EXPECT_FALSE(builder->hasMapPoint(6));
    EXPECT_EQ(builder->mapPointCount(), 2u);
}

TEST(MapSliceBuilder, DropTakesOutTheNamedFreePointsOnly) {
    auto map = observedPoints({{1, {5, 6, 7, 8}}});
    auto builder = slam::MapSlice::builder();
    builder->reset(*map).addKeyFrame(1).addMapPoints({}).setFixed({SLICE_POINT, 6}, true);
    // The predicate names 5 and 6, but 6 is fixed and stays, so three points remain, in the order
    // they had.
    builder->dropMapPoints([](int id) { return id == 5 || id == 6; });
    slam::MapSlice slice;
    builder->build(slice);
    // A fixed point is the slice's reference, not a variable to leave out.
    EXPECT_EQ(slice.entries, (Entries{{SLICE_KEY_FRAME, 1}, {SLICE_POINT, 6}, {SLICE_POINT, 7}, {SLICE_POINT, 8}}));
    EXPECT_FALSE(builder->hasMapPoint(5));
    EXPECT_EQ(builder->mapPointCount(), 3u);
}

TEST(MapSliceBuilder, KeepBestMapPointsRanksByScoreThenHigherId) {
    auto map = observedPoints({{1, {1, 2, 3, 4}}});
    struct Case {
        const char *name;
        std::uint64_t maxCount;
        std::function<float(int)> score;
        std::vector<int> kept;
    };
    // Equal scores favour the higher id: with room for three of four, point 1 goes, and in the
    // last case point 4 takes the place left beside point 1. Survivors keep their earlier order
    // and are not listed by rank, hence 2, 3, 4 although 4 ranks first. A limit of 0 means no
    // limit.
    const std::vector<Case> cases = {
        {"equal scores", 3, [](int) { return 1.0f; }, {2, 3, 4}},
        {"all fit", 4, [](int) { return 1.0f; }, {1, 2, 3, 4}},
        {"zero keeps all", 0, [](int) { return 1.0f; }, {1, 2, 3, 4}},
        {"low ids score high", 2, [](int id) { return float(-id); }, {1, 2}},
        {"tie at the cut", 2, [](int id) { return id == 1 ? 5.0f : 0.0f; }, {1, 4}},
    };
    for (const Case &c : cases) {
        auto builder = slam::MapSlice::builder();
        builder->reset(*map).addKeyFrame(1).addMapPointsOfKeyFrame(1);
        builder->keepBestMapPoints(c.maxCount, [&](int id, const slam::MapSlice::Builder &) { return c.score(id); });
        slam::MapSlice slice;
        builder->build(slice);
        Entries expected{{SLICE_KEY_FRAME, 1}};
        for (int id : c.kept) expected.push_back({SLICE_POINT, id});
        EXPECT_EQ(slice.entries, expected) << c.name;
        EXPECT_EQ(builder->mapPointCount(), c.kept.size()) << c.name;
    }
    auto builder = slam::MapSlice::builder();
    builder->reset(*map).addMapPointsOfKeyFrame(1);
    // The limit of 3 is below the four points present, so scores are needed and the empty
    // std::function gets called, which throws this exception.
    EXPECT_THROW(builder->keepBestMapPoints(3, slam::MapSlice::Builder::Score()), std::bad_function_call);
}

TEST(MapSliceBuilder, OnlyAddMapPointsListsAPointTwice) {
    auto map = observedPoints({{1, {8, 9}}, {2, {9}}});
    auto builder = slam::MapSlice::builder();
    // Point 9 is seen by both key frames and key frame 1 is named twice, yet each point is listed
    // once.
    builder->reset(*map).addMapPointsOfKeyFrame(1).addMapPointsOfKeyFrame(2).addMapPointsOfKeyFrame(1);
    slam::MapSlice slice;
    builder->build(slice);
    EXPECT_EQ(slice.entries, (Entries{{SLICE_POINT, 8}, {SLICE_POINT, 9}}));
    // addMapPoints does not look at what the slice already holds: it appends 8 and 9 behind the
    // ones that are there.
    builder->reset(*map).addMapPointsOfKeyFrame(1).addMapPoints({}).build(slice);
    EXPECT_EQ(slice.entries, (Entries{{SLICE_POINT, 8}, {SLICE_POINT, 9}, {SLICE_POINT, 8}, {SLICE_POINT, 9}}));
}

TEST(MapSliceBuilder, ReadingTheMapAfterBuildIsAnInternalError) {
    auto map = observedPoints({{1, {8}}});
    auto builder = slam::MapSlice::builder();
    slam::MapSlice slice;
    // A builder that was never reset has no map either and fails in the same way as one whose
    // slice has been built.
    EXPECT_EQ(errorOf([&] { builder->addCameras(); }), "Orvanta error: x:5407");
    builder->reset(*map).addKeyFrame(1).build(slice);
    EXPECT_EQ(errorOf([&] { builder->addMapPoints({}); }), "Orvanta error: x:5407");
    EXPECT_EQ(errorOf([&] { builder->pruneMapPoints(0); }), "<no exception>"); // needs no map
    EXPECT_TRUE(builder->hasKeyFrame(1)); // the builder keeps its slice until the next reset
}

TEST(MapSliceBuilder, FiltersOnObserversAndDescriptors) {
    auto map = observedPoints({{1, {1, 2, 3}}, {2, {2, 3}}, {3, {3}}});
    const std::uint8_t descriptor[1] = {};
    map->addDescriptorObservation(2, slam::DescriptorObservationBase{}, descriptor, 1);
    struct Case {
        slam::MapSlice::Builder::MapPointFilter filter;
        Entries all; // addMapPoints
        Entries ofKeyFrame2; // addFilteredMapPointsOfKeyFrame(2)
    };
    // The second filter value is the least number of observers, counted over the whole map: points
    // 1, 2 and 3 have one, two and three. The third selects by descriptors, which point 2 alone
    // has: 0 takes points with or without, 1 those with, and 2 and -1 those without. The first
    // value marks the added points as fixed.
    const std::vector<Case> cases = {
        {{false, 0, 0}, {{SLICE_POINT, 1}, {SLICE_POINT, 2}, {SLICE_POINT, 3}}, {{SLICE_POINT, 2}, {SLICE_POINT, 3}}},
        {{false, 2, 0}, {{SLICE_POINT, 2}, {SLICE_POINT, 3}}, {{SLICE_POINT, 2}, {SLICE_POINT, 3}}},
        {{false, 3, 0}, {{SLICE_POINT, 3}}, {{SLICE_POINT, 3}}},
        {{false, 0, 1}, {{SLICE_POINT, 2}}, {{SLICE_POINT, 2}}},
        {{false, 0, 2}, {{SLICE_POINT, 1}, {SLICE_POINT, 3}}, {{SLICE_POINT, 3}}},
        {{true, 2, -1}, {{SLICE_POINT, 3}}, {{SLICE_POINT, 3}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        auto builder = slam::MapSlice::builder();
        slam::MapSlice all, ofKeyFrame;
        builder->reset(*map).addMapPoints(c.filter).build(all);
        // The second reset is needed twice over: it clears the points of the first slice and gives
        // the builder back the map that build released.
        builder->reset(*map).addFilteredMapPointsOfKeyFrame(2, c.filter).build(ofKeyFrame);
        EXPECT_EQ(all.entries, c.all) << "case " << i;
        EXPECT_EQ(ofKeyFrame.entries, c.ofKeyFrame2) << "case " << i;
        for (const slam::VariableId &entry : all.entries)
            EXPECT_EQ(all.fixed.contains(entry), c.filter.fixed) << "case " << i;
    }
}

TEST(MapSliceBuilder, CamerasKeyFramesAndStats) {
    auto map = observedPoints({{1, {5}}, {4, {5}}, {6, {5}}});
    for (int camera : {3, 1, 2}) map->addCamera(camera);
    map->observation(4, 5).measurements.resize(3);
    map->beginNewKeyFrame(9);

    auto builder = slam::MapSlice::builder();
    slam::MapSlice slice;
    // Cameras come out by ascending id although they were added as 3, 1, 2, and the pending key
    // frame 9 is taken in with the others. Key frame 4 is already present and is not repeated, but
    // addFixedKeyFrame does not check, so 6 appears twice.
    builder->reset(*map).addCameras({2}).addAllKeyFrames(true).addKeyFrameIfMissing(4).addFixedKeyFrame(6);
    builder->build(slice);
    EXPECT_EQ(slice.entries, (Entries{{2, 1}, {2, 2}, {2, 3}, {1, 1}, {1, 4}, {1, 6}, {1, 9}, {1, 6}}));
    EXPECT_EQ(slice.fixed.size(), 2u);
    EXPECT_TRUE(slice.fixed.contains({2, 2}));
    EXPECT_TRUE(slice.fixed.contains({1, 6}));
    // Counts distinct key frames 1, 4, 6 and 9, so it is one less than the number of key-frame
    // entries.
    EXPECT_EQ(builder->keyFrameCount(), 4u);

    builder->reset(*map).addFixedCameras().addKeyFrame(1).addKeyFrame(4);
    // Key frame 6 also observes point 5 but is not in this slice, so two observers count and 4 is
    // the newest. The three measurements are those given to key frame 4 above.
    const auto stats = builder->observationStats(5);
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.newestKeyFrameId, 4);
    EXPECT_EQ(stats.maxMeasurements, 3u);
    // A point that nothing observes yields 0 as its newest key frame, not an error.
    EXPECT_EQ(builder->observationStats(7).newestKeyFrameId, 0);
    builder->setKeyFrameFixed(4, true).setKeyFrameFixed(4, false).build(slice);
    EXPECT_EQ(slice.fixed.size(), 3u); // the cameras
}

} // namespace
