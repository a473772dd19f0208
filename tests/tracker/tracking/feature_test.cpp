#include "tracker/frame/feature.h"

#include <gtest/gtest.h>

namespace {

using tracker::Feature;

TEST(Feature, BlankRecordIsASingleCameraFeatureWithoutViews) {
    Feature feature;
    EXPECT_EQ(feature.id, -1);
    EXPECT_EQ(feature.sourceId, -1);
    for (int view = 0; view < 2; ++view) {
        EXPECT_EQ(feature.frameIndex[view], -1);
        EXPECT_EQ(feature.status[view], Feature::NO_VIEW);
        EXPECT_EQ(feature.point[view].x, -1.0f);
        EXPECT_EQ(feature.point[view].y, -1.0f);
        EXPECT_EQ(feature.keyPointIndex[view], -1);
        EXPECT_FALSE(feature.isValidView(view));
    }
    EXPECT_EQ(feature.depth, -1.0f);
    EXPECT_EQ(feature.trackLength, 0u);
    EXPECT_EQ(feature.frameNumber, -1);
}

TEST(Feature, OnlyTrackedAndPromotedAreValid) {
    for (int code = 0; code <= 9; ++code) EXPECT_EQ(Feature::isValidStatus(code), code == 1 || code == 2) << code;
}

TEST(Feature, CopiesCarryBothViews) {
    Feature feature;
    feature.id = 4;
    feature.frameIndex = {0, 1};
    feature.status = {Feature::TRACKED, Feature::EPIPOLAR_REJECT};
    feature.point = {Feature::Point{1.5f, 2.5f}, Feature::Point{3.5f, 4.5f}};
    Feature copy = feature;
    EXPECT_EQ(copy.frameIndex, feature.frameIndex);
    EXPECT_EQ(copy.status, feature.status);
    EXPECT_EQ(copy.point[1].x, 3.5f);
    EXPECT_EQ(copy.point[1].y, 4.5f);
    EXPECT_TRUE(copy.isValidView(0));
    EXPECT_FALSE(copy.isValidView(1));
}

} // namespace
