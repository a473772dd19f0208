#include "tracker/records/feature.h"

#include "parameters/parameters.h"
#include "tracker/detect/feature_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using tracker::Feature;

// What a detector makes of a blank record: the first view filled in, the
// second left as the blank record has it.
Feature detection(int id, float x, float y, int camera = 0) {
    Feature feature;
    feature.id = id;
    feature.point[0] = {x, y};
    feature.status[0] = Feature::TRACKED;
    feature.frameIndex[0] = camera;
    return feature;
}

std::vector<int> trackIds(const std::vector<Feature> &features) {
    std::vector<int> ids;
    for (const Feature &feature : features) ids.push_back(feature.id);
    return ids;
}

struct DefaultPruning {
    odometry::Parameters parameters;
    tracker::PruningWorkLists work;

    std::vector<int> prune(std::vector<Feature> features, std::size_t cameras = 1) {
        tracker::pruneFeatures(features, 1.0, false, 5, nullptr, cameras, parameters.tracker, work, false);
        return trackIds(features);
    }
};

TEST(Feature, OnlyTrackedAndPromotedAreValid) {
    for (int code = 0; code <= 9; ++code) EXPECT_EQ(Feature::isValidStatus(code), code == 1 || code == 2) << code;
}

// A blank record is no track: no usable view, no frame to look up, and the
// filters drop it without touching the live tracks around it.
TEST(Feature, BlankRecordIsNoTrackToTheFilters) {
    const Feature blank;
    EXPECT_FALSE(blank.isValidView(0));
    EXPECT_FALSE(blank.isValidView(1));

    // It names no frame, so the border check has none to look up (the
    // frame list is empty) and no reason to reject it.
    odometry::Parameters parameters;
    parameters.tracker.featureAreaFraction = 0.5;
    parameters.tracker.rejectUnprojectableFeatures = true;
    std::vector<Feature> alone = {blank};
    EXPECT_NO_THROW(tracker::rejectBorderFeatures(parameters.tracker, {}, alone));
    EXPECT_NE(alone[0].status[0], Feature::REJECTED);

    // DefaultPruning removes it; the detection within thinning distance of its
    // point (the blank point is (-1, -1)) stays.
    DefaultPruning pruning;
    EXPECT_EQ(pruning.prune({detection(1, 0, 0), blank, detection(2, 300, 300)}), (std::vector<int>{1, 2}));

    // The consistency check takes it for a broken record until the first
    // view names its frame.
    EXPECT_THROW(tracker::checkFeatureConsistency({blank}), std::out_of_range);
    EXPECT_NO_THROW(tracker::checkFeatureConsistency({detection(1, 10, 10)}));
}

// A detection keeps the blank second view, so it is a one-view feature, and
// the blank track length makes it younger than any established track.
TEST(Feature, DetectionFromABlankRecordIsANewOneViewFeature) {
    Feature stereo = detection(2, 200, 200);
    stereo.status[1] = Feature::TRACKED;
    stereo.frameIndex[1] = 1;
    stereo.point[1] = {190, 200};
    DefaultPruning pruning;
    // With no room for one-view features, the detection goes and the
    // two-view feature stays.
    pruning.parameters.tracker.maxFeatures = 0;
    EXPECT_EQ(pruning.prune({detection(1, 10, 10), stereo}, 2), std::vector<int>{2});

    // Next to an established one-view track the new detection gives way,
    // even though it comes first.
    Feature established = detection(3, 10.5f, 10);
    established.trackLength = 1;
    DefaultPruning thinning;
    EXPECT_EQ(thinning.prune({detection(1, 10, 10), established}), std::vector<int>{3});
}

// Shuffling the list moves whole records: both views, their codes and
// every field stay with the id they came with.
TEST(Feature, ShuffledRecordsCarryBothViews) {
    std::vector<Feature> features;
    for (int i = 0; i < 16; ++i) {
        Feature feature = detection(i, float(i), float(2 * i));
        feature.sourceId = 100 + i;
        feature.frameIndex[1] = 1;
        feature.status[1] = i % 2 ? Feature::EPIPOLAR_REJECT : Feature::TRACKED_PROMOTED;
        feature.point[1] = {float(3 * i), float(4 * i)};
        feature.depth = 0.5f * float(i);
        feature.trackLength = std::uint64_t(5 * i);
        feature.frameNumber = 7 * i;
        feature.keyPointIndex = {{i, -i}};
        features.push_back(feature);
    }
    std::vector<Feature> shuffled = features;
    std::mt19937 engine(3);
    tracker::shuffleFeatures(shuffled.data(), shuffled.data() + shuffled.size(), engine);
    ASSERT_NE(trackIds(shuffled), trackIds(features));
    for (const Feature &moved : shuffled) {
        const Feature &original = features[std::size_t(moved.id)];
        EXPECT_EQ(moved.sourceId, original.sourceId);
        EXPECT_EQ(moved.frameIndex, original.frameIndex);
        EXPECT_EQ(moved.status, original.status);
        for (int view = 0; view < 2; ++view) {
            EXPECT_EQ(moved.point[view].x, original.point[view].x);
            EXPECT_EQ(moved.point[view].y, original.point[view].y);
        }
        EXPECT_EQ(moved.depth, original.depth);
        EXPECT_EQ(moved.trackLength, original.trackLength);
        EXPECT_EQ(moved.frameNumber, original.frameNumber);
        EXPECT_EQ(moved.keyPointIndex, original.keyPointIndex);
        EXPECT_TRUE(moved.isValidView(0));
        EXPECT_EQ(moved.isValidView(1), moved.id % 2 == 0);
    }
}

} // namespace
