#include "odometry/filter/ekf_state_index.h"

#include "filter_test_support.h"

#include <gtest/gtest.h>

using filter_test::Layout;
using odometry::EKFStateIndex;

namespace {

class StateIndexLayout : public testing::TestWithParam<Layout> {};

TEST_P(StateIndexLayout, OptionalBlocksFollowEachOtherAndSetTheCoreSize) {
    const Layout layout = GetParam();
    const odometry::Parameters p = filter_test::parametersWith(layout);
    const EKFStateIndex index(p);
    EXPECT_EQ(index.pos, 0);
    EXPECT_EQ(index.vel, 3);
    EXPECT_EQ(index.ori, 6);
    EXPECT_EQ(index.bga, 10);
    EXPECT_EQ(index.baa, 13);
    int next = 16;
    EXPECT_EQ(index.bma, layout.bma ? next : -1);
    if (layout.bma) next += 3;
    EXPECT_EQ(index.bat, layout.bat ? next : -1);
    if (layout.bat) next += 3;
    EXPECT_EQ(index.sft, layout.sft ? next : -1);
    EXPECT_EQ(index.cam, layout.cam);
    EXPECT_EQ(index.stateSize(), layout.cam + 7 * 20);
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, StateIndexLayout, testing::ValuesIn(filter_test::LAYOUTS),
                         [](const testing::TestParamInfo<Layout> &info) { return filter_test::layoutName(info.param); });

TEST(StateIndex, DefaultParametersGiveTheDefaultLayout) {
    const EKFStateIndex index{odometry::Parameters()};
    EXPECT_EQ(index.bma, -1);
    EXPECT_EQ(index.bat, 16);
    EXPECT_EQ(index.sft, 19);
    EXPECT_EQ(index.cam, 20);
    EXPECT_EQ(index.camPoseCount, 20);
    EXPECT_EQ(index.pointCount, 0);
    EXPECT_EQ(index.stateSize(), 160);
}

TEST(StateIndex, PoseIndicesOfCurrentAndTrailPoses) {
    const EKFStateIndex index{odometry::Parameters()};
    EXPECT_EQ(index.positionIndex(-1), 0);
    EXPECT_EQ(index.orientationIndex(-1), 6);
    EXPECT_EQ(index.positionIndex(0), 20);
    EXPECT_EQ(index.positionIndex(2), 34);
    EXPECT_EQ(index.orientationIndex(2), 37);
    const EKFStateIndex all(true, true, true, 4, 0);
    EXPECT_EQ(all.positionIndex(-1), 0);
    EXPECT_EQ(all.orientationIndex(-1), 6);
}

TEST(StateIndex, SizeCountsTrailAndPointEntries) {
    EXPECT_EQ(EKFStateIndex(false, true, true, 0, 0).stateSize(), 20);
    EXPECT_EQ(EKFStateIndex(false, true, true, 20, 2).stateSize(), 166);
}

TEST(StateIndex, ZeroOrNegativeDeviationLeavesTheBlockOut) {
    for (double deviation : {0.0, -1.0}) {
        odometry::Parameters p;
        p.core.initialMagnetometerBiasVariance = deviation;
        p.core.initialAccTransformVariance = deviation;
        const EKFStateIndex index(p);
        EXPECT_EQ(index.bma, -1);
        EXPECT_EQ(index.bat, -1);
        EXPECT_EQ(index.sft, 16);
    }
}

TEST(StateIndex, IndexOfEachBlockAndOfInvalidValues) {
    const EKFStateIndex index(true, false, true, 3, 0);
    EXPECT_EQ(index.index(odometry::POS), 0);
    EXPECT_EQ(index.index(odometry::ORI), 6);
    EXPECT_EQ(index.index(odometry::BMA), 16);
    EXPECT_EQ(index.index(odometry::BAT), -1);
    EXPECT_EQ(index.index(odometry::SFT), 19);
    EXPECT_EQ(index.index(odometry::CAM), 20);
    for (int invalid : {9, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(index.index(static_cast<odometry::EkfVariable>(invalid)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: Invalid EkfVariable for index()\n");
    }
}

} // namespace
