#include "odometry/filter/ekf_state_index.h"

#include "filter_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

using filter_test::Layout;
using odometry::EKFStateIndex;

namespace {

struct Block {
    std::string name;
    std::int64_t start;
    std::int64_t size;
};

// Sizes of the fixed blocks: the orientation is a four-value quaternion,
// the time shift a single value, every other block a 3-vector.
const struct {
    odometry::EkfVariable variable;
    const char *name;
    int size;
} CORE_BLOCKS[] = {
    {odometry::POS, "POS", 3}, {odometry::VEL, "VEL", 3}, {odometry::ORI, "ORI", 4}, {odometry::BGA, "BGA", 3},
    {odometry::BAA, "BAA", 3}, {odometry::BMA, "BMA", 3}, {odometry::BAT, "BAT", 3}, {odometry::SFT, "SFT", 1},
};

bool present(const Layout &layout, odometry::EkfVariable variable) {
    switch (variable) {
    case odometry::BMA: return layout.bma;
    case odometry::BAT: return layout.bat;
    case odometry::SFT: return layout.sft;
    default: return true;
    }
}

// The fixed blocks that the layout has, as the index places them.
std::vector<Block> coreBlocks(const EKFStateIndex &index, const Layout &layout) {
    std::vector<Block> blocks;
    for (const auto &core : CORE_BLOCKS) {
        const int start = index.index(core.variable);
        EXPECT_EQ(start >= 0, present(layout, core.variable)) << core.name;
        if (start >= 0) blocks.push_back({core.name, start, core.size});
    }
    return blocks;
}

// The fixed blocks and the trail poses (position, then quaternion).
std::vector<Block> coreAndTrailBlocks(const EKFStateIndex &index, const Layout &layout) {
    std::vector<Block> blocks = coreBlocks(index, layout);
    for (int i = 0; i < index.camPoseCount; ++i) {
        blocks.push_back({"trail position " + std::to_string(i), index.positionIndex(i), 3});
        blocks.push_back({"trail orientation " + std::to_string(i), index.orientationIndex(i), 4});
    }
    return blocks;
}

// The blocks, sorted by start, run from 0 to `end` without gap or overlap.
void expectTiling(std::vector<Block> blocks, std::int64_t end) {
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.start < b.start; });
    std::int64_t next = 0;
    for (const Block &block : blocks) {
        EXPECT_EQ(block.start, next) << block.name << (block.start < next ? " overlaps" : " leaves a gap");
        next = std::max(next, block.start + block.size);
    }
    EXPECT_EQ(next, end);
}

// Every optional block set with trails and point counts around and beyond
// those of the shipped parameter sets.
std::vector<std::pair<int, int>> trailsAndPoints() {
    std::vector<std::pair<int, int>> configurations;
    for (int trail = 0; trail <= 40; ++trail)
        for (int points = 0; points <= 4; ++points) configurations.push_back({trail, points});
    return configurations;
}

class StateIndexLayout : public testing::TestWithParam<Layout> {};

TEST_P(StateIndexLayout, BlocksTileTheStateForEveryTrailAndPointCount) {
    const Layout layout = GetParam();
    for (const auto &[trail, points] : trailsAndPoints()) {
        SCOPED_TRACE(testing::Message() << "trail " << trail << ", points " << points);
        const EKFStateIndex index(filter_test::parametersWith(layout, trail, points));
        const EKFStateIndex direct(layout.bma, layout.bat, layout.sft, trail, points);
        for (const auto &core : CORE_BLOCKS) EXPECT_EQ(index.index(core.variable), direct.index(core.variable));
        EXPECT_EQ(index.stateSize(), direct.stateSize());
        EXPECT_EQ(index.camPoseCount, trail);
        EXPECT_EQ(index.pointCount, points);

        // The current pose is the core's position and orientation.
        EXPECT_EQ(index.positionIndex(-1), index.index(odometry::POS));
        EXPECT_EQ(index.orientationIndex(-1), index.index(odometry::ORI));
        // Each trail pose is one 7-value entry.
        for (int i = 0; i < trail; ++i) EXPECT_EQ(index.orientationIndex(i), index.positionIndex(i) + 3) << i;

        // The fixed blocks fill exactly the core, which ends where the trail starts.
        expectTiling(coreBlocks(index, layout), index.index(odometry::CAM));
        if (trail > 0) {
            EXPECT_EQ(index.positionIndex(0), index.index(odometry::CAM));
        }
        // Core and trail leave exactly the point entries at the end.
        expectTiling(coreAndTrailBlocks(index, layout), index.stateSize() - 3 * points);
    }
}

// The filter built from the same parameters: its point entries complete the
// tiling, its state has the index's size and its accessors read the blocks
// the index names.
TEST_P(StateIndexLayout, FilterReadsTheBlocksTheIndexPlaces) {
    const Layout layout = GetParam();
    for (const auto &[trail, points] : {std::pair<int, int>{0, 0}, {0, 2}, {1, 1}, {6, 0}, {8, 5}, {20, 2}}) {
        SCOPED_TRACE(testing::Message() << "trail " << trail << ", points " << points);
        auto filter = odometry::EKF::build(filter_test::parametersWith(layout, trail, points));
        const EKFStateIndex &index = filter->stateIndex();
        ASSERT_EQ(filter->stateRef().size(), filter->stateSize());
        ASSERT_EQ(index.stateSize(), filter->stateSize());

        std::vector<Block> blocks = coreAndTrailBlocks(index, layout);
        for (int a = 0; a < points; ++a)
            blocks.push_back({"point " + std::to_string(a), filter->pointEntryIndex(a), 3});
        expectTiling(blocks, filter->stateSize());

        // Each value is its own position in the state.
        Eigen::VectorXd state(filter->stateSize());
        std::iota(state.data(), state.data() + state.size(), 0.0);
        filter->setState(state);
        for (int i = -1; i < trail; ++i) {
            EXPECT_EQ(filter->posePosition(i), Eigen::Vector3d(state.segment<3>(index.positionIndex(i)))) << i;
            EXPECT_EQ(filter->poseOrientation(i), Eigen::Vector4d(state.segment<4>(index.orientationIndex(i)))) << i;
        }
        for (int a = 0; a < points; ++a)
            EXPECT_EQ(filter->pointEntry(a), Eigen::Vector3d(state.segment<3>(filter->pointEntryIndex(a)))) << a;
        EXPECT_EQ(filter->timeShift(), layout.sft ? state(index.index(odometry::SFT)) : 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, StateIndexLayout, testing::ValuesIn(filter_test::LAYOUTS),
                         [](const testing::TestParamInfo<Layout> &info) {
                             return filter_test::layoutName(info.param);
                         });

TEST(StateIndex, DefaultParametersEstimateScaleAndTimeShiftOverATrailOfTwenty) {
    const EKFStateIndex index{odometry::Parameters()};
    EXPECT_EQ(index.index(odometry::BMA), -1);
    EXPECT_GE(index.index(odometry::BAT), 0);
    EXPECT_GE(index.index(odometry::SFT), 0);
    EXPECT_EQ(index.camPoseCount, 20);
    EXPECT_EQ(index.pointCount, 0);
}

TEST(StateIndex, ZeroOrNegativeDeviationLeavesTheBlockOut) {
    for (double deviation : {0.0, -1.0}) {
        odometry::Parameters p;
        p.core.initialMagnetometerBiasVariance = deviation;
        p.core.initialAccTransformVariance = deviation;
        const EKFStateIndex index(p);
        EXPECT_EQ(index.index(odometry::BMA), -1);
        EXPECT_EQ(index.index(odometry::BAT), -1);
        EXPECT_GE(index.index(odometry::SFT), 0);
    }
}

TEST(StateIndex, IndexOfAValueThatNamesNoBlockIsAnError) {
    const EKFStateIndex index(true, false, true, 3, 0);
    for (int invalid : {9, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(index.index(static_cast<odometry::EkfVariable>(invalid)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: Invalid EkfVariable for index()\n");
    }
}

} // namespace
