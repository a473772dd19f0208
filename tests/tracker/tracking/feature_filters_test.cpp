#include "parameters/parameters.h"
#include "support/test_frame.h"
#include "tracker/detect/feature_filters.h"
#include "tracker/records/track_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace {

using tracker::Feature;

Feature feature(int id, float x, float y, int status1 = 0, std::uint64_t trackLength = 1, int camera = 0) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    if (status1 != 0) f.point[1] = {x, y};
    f.status = {{1, status1}};
    f.frameIndex = {{camera, status1 == 0 ? -1 : camera + 1}};
    f.trackLength = trackLength;
    return f;
}

std::vector<int> idsOf(const std::vector<Feature> &features) {
    std::vector<int> ids;
    for (const Feature &f : features) ids.push_back(f.id);
    return ids;
}

struct Pruning {
    odometry::Parameters parameters;
    tracker::PruningWorkLists work;

    std::vector<int> prune(std::vector<Feature> features, int minDistance, std::size_t cameras = 1,
                           bool preTracked = false, tracker::TrackStatistics *statistics = nullptr) {
        tracker::pruneFeatures(features, 1.0, preTracked, minDistance, statistics, cameras, parameters.tracker, work,
                               true);
        return idsOf(features);
    }
};

TEST(PruneFeatures, CloseLimitIsAQuarterOfTheDistanceButAtLeastTwoSquarePixels) {
    struct Case {
        int minDistance;
        float dx, dy;
        bool thinned;
    } cases[] = {
        {5, 1.0f, 1.0f, true}, // d2 = 2 at the limit 2.0
        {5, 1.5f, 0.0f, false}, // 2.25 above it
        {25, 6.25f, 0.0f, true}, // 39.0625 at the limit
        {25, 6.3f, 0.0f, false}, {0, 1.4f, 0.0f, true}, // the floor of 2 square pixels
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.minDistance << " " << c.dx << " " << c.dy);
        Pruning pruning;
        const auto kept = pruning.prune({feature(1, 100, 100), feature(2, 100 + c.dx, 100 + c.dy)}, c.minDistance);
        EXPECT_EQ(kept, c.thinned ? std::vector<int>{1} : (std::vector<int>{1, 2}));
    }
}

TEST(PruneFeatures, VictimHasFewerViewsThenShorterTrackThenComesLater) {
    Pruning pruning;
    // A two-view feature beats an older one-view feature.
    EXPECT_EQ(pruning.prune({feature(1, 10, 10, 0, 9), feature(2, 10, 11, 1, 1)}, 5, 2), std::vector<int>{2});
    EXPECT_EQ(pruning.prune({feature(1, 10, 10, 0, 1), feature(2, 10, 11, 0, 5)}, 5), std::vector<int>{2});
    EXPECT_EQ(pruning.prune({feature(1, 10, 10, 0, 3), feature(2, 10, 11, 0, 3)}, 5), std::vector<int>{1});
}

TEST(PruneFeatures, ClusterLosesVictimsPairByPairShortestFirst) {
    Pruning pruning;
    // 1-2 closest: 2 goes; 1-3 then still counts (3 goes), 2-3 is skipped.
    EXPECT_EQ(pruning.prune({feature(1, 0, 0), feature(2, 0.5f, 0), feature(3, 1.2f, 0)}, 5), std::vector<int>{1});
    // Without the first pair, 2 and 3 (0.9 apart) would lose only 3.
    EXPECT_EQ(pruning.prune({feature(2, 0.5f, 0), feature(3, 1.4f, 0)}, 5), std::vector<int>{2});
}

TEST(PruneFeatures, TiesAreTakenInTheOrderTheFeaturesCome) {
    Pruning pruning;
    // 1-2 and 2-3 are equally close: 1-2 first loses 2, and 2-3 is then
    // skipped; the other order would lose 3 and then 2.
    EXPECT_EQ(pruning.prune({feature(1, 0, 0), feature(2, 1, 0), feature(3, 2, 0)}, 5), (std::vector<int>{1, 3}));
    // Single-view features of one length: the cap takes the first ones.
    std::vector<Feature> features;
    for (int i = 0; i < 60; ++i) features.push_back(feature(i + 1, float(20 * (i % 20)), float(20 * (i / 20)), 0, 7));
    features.push_back(feature(100, 0.0f, 300.0f, 1, 1));
    const std::vector<int> kept = pruning.prune(features, 5, 2);
    ASSERT_EQ(kept.size(), 51u);
    EXPECT_EQ(kept.front(), 11);
    EXPECT_EQ(kept.back(), 100);
}

TEST(PruneFeatures, OnlyFeaturesOfOneCameraAndCompatibleSecondViewsAreCompared) {
    Pruning pruning;
    EXPECT_EQ(pruning.prune({feature(1, 10, 10, 0, 1, 0), feature(2, 10, 10, 0, 1, 1)}, 5, 1),
              (std::vector<int>{1, 2}));
    Feature a = feature(1, 10, 10, 1), b = feature(2, 10, 10, 1);
    a.frameIndex[1] = 1;
    b.frameIndex[1] = 2;
    EXPECT_EQ(pruning.prune({a, b}, 5, 3), (std::vector<int>{1, 2}));
    EXPECT_EQ(pruning.prune({feature(1, 10, 10), feature(2, 10, 10)}, 5, 1, true), (std::vector<int>{1, 2}));
}

TEST(PruneFeatures, SingleViewCapKeepsTheOldestFiftyOfSixty) {
    std::vector<Feature> features;
    for (int i = 0; i < 60; ++i)
        features.push_back(feature(i + 1, float(20 * (i % 20)), float(20 * (i / 20)), 0, std::uint64_t(100 - i)));
    for (int i = 0; i < 10; ++i) features.push_back(feature(100 + i, float(20 * i), 300.0f, 1, 1));
    Pruning pruning;
    const std::vector<int> kept = pruning.prune(features, 5, 2);
    ASSERT_EQ(kept.size(), 60u);
    for (int id : kept) EXPECT_TRUE(id <= 50 || id >= 100) << id;
    // No cap for one camera or without single-view features.
    EXPECT_EQ(pruning.prune(features, 5, 1).size(), 70u);
    pruning.parameters.tracker.keepSingleViewFeatures = false;
    EXPECT_EQ(pruning.prune(features, 5, 2).size(), 70u);
}

TEST(PruneFeatures, EndedTracksReachTheStatisticsButThinnedOnesDoNot) {
    auto statistics = tracker::TrackStatistics::build(640, 480);
    std::vector<Feature> features = {feature(1, 10, 10), feature(2, 10.5f, 10), feature(3, 300, 300)};
    for (const Feature &f : features) statistics->addTrack(0.0, f);
    features[2].status[0] = Feature::OUTLIER;
    Pruning pruning;
    EXPECT_EQ(pruning.prune(features, 5, 1, false, statistics.get()), std::vector<int>{1});
    // Track 3 was closed, track 2 is still open.
    EXPECT_THROW(statistics->endTrack(2.0, features[2]), std::out_of_range);
    EXPECT_NO_THROW(statistics->endTrack(2.0, features[1]));
}

TEST(RejectBorderFeatures, TrackingAreaKeepsTheCentreAndRejectsBothViews) {
    odometry::Parameters parameters;
    test::TestFrame frame0(640, 480, 0), frame1(640, 480, 1);
    const std::vector<const tracker::Frame *> frames = {&frame0, &frame1};
    std::vector<Feature> features = {feature(1, 160, 120, 1), feature(2, 479.9f, 359.9f, 1), feature(3, 159.9f, 200),
                                     feature(4, 480, 200),    feature(5, 300, 200, 1),       feature(6, 300, 360)};
    features[4].point[1] = {100, 200}; // second view outside
    std::vector<Feature> unchanged = features;
    tracker::rejectBorderFeatures(parameters.tracker, frames, unchanged);
    for (std::size_t i = 0; i < features.size(); ++i) EXPECT_EQ(unchanged[i].status, features[i].status);

    parameters.tracker.featureAreaFraction = 0.5;
    tracker::rejectBorderFeatures(parameters.tracker, frames, features);
    const std::vector<std::array<int, 2>> expected = {{1, 1}, {1, 1}, {6, 6}, {6, 6}, {6, 6}, {6, 6}};
    for (std::size_t i = 0; i < features.size(); ++i) EXPECT_EQ(features[i].status, expected[i]) << i;

    std::vector<Feature> badFrame = {feature(1, 300, 200, 1, 1, 1)};
    EXPECT_THROW(tracker::rejectBorderFeatures(parameters.tracker, frames, badFrame), std::out_of_range);
}

TEST(ShuffleFeatures, DrawsOneValueLessThanTheLength) {
    for (std::size_t n : {0u, 1u, 2u, 7u}) {
        std::vector<Feature> features(n);
        std::mt19937 engine(5), reference(5);
        tracker::shuffleFeatures(features.data(), features.data() + features.size(), engine);
        reference.discard(n > 0 ? n - 1 : 0);
        EXPECT_EQ(engine(), reference()) << n;
    }
}

// Two runs whose lists differ by a feature (a track lost in one only, a
// corner found in one only) must order the features they share alike and
// leave the engine where the other run leaves it; a shuffle whose draws
// follow the list's length makes every later frame's order differ.
TEST(OrderFeaturesByKeys, AFeatureMoreOrLessLeavesTheOthersInTheirOrderAndTheEngineInStep) {
    // Tracks by id, new corners (id -1) by position.
    std::vector<Feature> full;
    for (int id = 1; id <= 12; ++id) full.push_back(feature(id, 10.0f * id, 5.0f));
    for (int k = 0; k < 8; ++k) full.push_back(feature(-1, 3.25f + k, 40.5f * k));
    tracker::FeatureOrderWorkLists work;
    const auto keyOf = [](const Feature &f) { return f.id >= 0 ? f.id : 1000 + int(f.point[0].x * 4); };
    for (std::size_t dropped : {std::size_t(3), std::size_t(15)}) {
        std::vector<Feature> a = full, b = full;
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(dropped));
        std::mt19937 engineA(7), engineB(7);
        tracker::orderFeaturesByKeys(a, engineA, work);
        tracker::orderFeaturesByKeys(b, engineB, work);
        EXPECT_EQ(engineA(), engineB());
        std::vector<int> sharedOrder, orderB;
        for (const Feature &f : a)
            if (keyOf(f) != keyOf(full[dropped])) sharedOrder.push_back(keyOf(f));
        for (const Feature &f : b) orderB.push_back(keyOf(f));
        EXPECT_EQ(sharedOrder, orderB) << dropped;
    }
    // Still a random order: another draw of the engine orders the list anew.
    std::vector<Feature> first = full, second = full;
    std::mt19937 engine(7);
    tracker::orderFeaturesByKeys(first, engine, work);
    tracker::orderFeaturesByKeys(second, engine, work);
    EXPECT_NE(idsOf(first), idsOf(second));
    std::vector<int> sorted = idsOf(first), original = idsOf(full);
    std::sort(sorted.begin(), sorted.end());
    std::sort(original.begin(), original.end());
    EXPECT_EQ(sorted, original);
}

// Ids are handed out in turn: when one run gains a corner the other does not,
// every track born after it has an id one higher there. Tracks that carry a
// birth key keep their order between the runs all the same; keyed by id, the
// orders of every later frame would part.
TEST(OrderFeaturesByKeys, TracksWithBirthKeysKeepTheirOrderWhenTheirIdsShift) {
    std::vector<Feature> runA, runB;
    for (int k = 0; k < 16; ++k) {
        Feature corner = feature(-1, 4.0f + 9.0f * float(k), 30.5f, 0, 5);
        const std::uint64_t birth = tracker::trackBirthKey(corner, 3 + k / 4);
        corner.birthKey = birth;
        corner.id = 100 + k;
        runA.push_back(corner);
        // Run B found one more corner before the sixth track was born.
        corner.id = 100 + k + (k >= 5 ? 1 : 0);
        runB.push_back(corner);
    }
    tracker::FeatureOrderWorkLists work;
    for (int frame = 0; frame < 3; ++frame) {
        std::mt19937 engineA(11 + frame), engineB(11 + frame);
        std::vector<Feature> a = runA, b = runB;
        tracker::orderFeaturesByKeys(a, engineA, work);
        tracker::orderFeaturesByKeys(b, engineB, work);
        std::vector<std::uint64_t> keysA, keysB;
        for (const Feature &f : a) keysA.push_back(f.birthKey);
        for (const Feature &f : b) keysB.push_back(f.birthKey);
        EXPECT_EQ(keysA, keysB) << frame;
    }
    // The key belongs to the corner and its frame: another frame, another key.
    const Feature corner = feature(-1, 12.0f, 7.0f);
    EXPECT_EQ(tracker::trackBirthKey(corner, 4), tracker::trackBirthKey(corner, 4));
    EXPECT_NE(tracker::trackBirthKey(corner, 4), tracker::trackBirthKey(corner, 5));
    EXPECT_NE(tracker::trackBirthKey(corner, 4), tracker::trackBirthKey(feature(-1, 12.0f, 7.5f), 4));
}

TEST(CheckFeatureConsistency, AcceptsTrackerListsAndRejectsBrokenCodes) {
    Feature mono = feature(1, 1, 1), stereo = feature(2, 1, 1, 7);
    EXPECT_NO_THROW(tracker::checkFeatureConsistency({mono, stereo}));
    Feature badStatus = mono;
    badStatus.status[1] = 10;
    Feature noFrame = mono;
    noFrame.frameIndex[0] = -1;
    Feature farSecond = stereo;
    farSecond.frameIndex[1] = 10;
    for (const Feature &bad : {badStatus, noFrame, farSecond})
        EXPECT_THROW(tracker::checkFeatureConsistency({mono, bad}), std::out_of_range);
}

} // namespace
