/*
 * Checks the key that joins a frame time with a camera, by hash and by order, and the defaults and
 * inlier count of an initial pose.
 */
#include "calibcore/calibration/corner_records.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using calibcore::FrameCameraKey;

TEST(FrameCameraKey, HashOfTheZeroKeyIsFixedAndTheCameraChangesIt) {
    // Pins the exact value, so any change to the mixing that affects this key shows up.
    EXPECT_EQ(calibcore::hashFrameCameraKey({0, 0}), std::size_t(0x0471526b0a5c14edULL));
    EXPECT_NE(calibcore::hashFrameCameraKey({5, 0}), calibcore::hashFrameCameraKey({5, 1}));
}

TEST(FrameCameraKey, OrdersByTimeThenCamera) {
    std::set<FrameCameraKey> keys{{5, 1}, {0, 0}, {5, 0}, {-1, 7}};
    std::vector<FrameCameraKey> expected{{-1, 7}, {0, 0}, {5, 0}, {5, 1}};
    EXPECT_EQ(std::vector<FrameCameraKey>(keys.begin(), keys.end()), expected);
}

TEST(InitialPose, DefaultIsTheIdentityWithoutInliers) {
    calibcore::InitialPose pose;
    EXPECT_TRUE(pose.T_a_c.matrix().isIdentity(0.0));
    EXPECT_EQ(pose.num_inliers, 0u);
    EXPECT_TRUE(pose.reprojected_corners.empty());
}

} // namespace

namespace {

TEST(InitialPose, InlierCountReadsTheLowBitsAsSigned) {
    calibcore::InitialPose pose;
    pose.num_inliers = 42;
    EXPECT_EQ(calibcore::inlierCount(pose), 42);
    // Bit 32 is dropped, leaving 5. Below, 32 set bits read as a signed number give -1.
    pose.num_inliers = 0x100000005ULL;
    EXPECT_EQ(calibcore::inlierCount(pose), 5);
    pose.num_inliers = 0xffffffffULL;
    EXPECT_EQ(calibcore::inlierCount(pose), -1);
}

} // namespace
