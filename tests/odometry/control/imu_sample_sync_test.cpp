/*
 * Checks how two IMU streams with their own timestamps are merged into single samples. The leader
 * supplies the sample's time and gyroscope value, the follower the accelerometer value and its
 * time. Samples are added in any interleaving, and popAll() then drains whatever can be paired so
 * far; a leader stays queued until a follower at or after it has arrived. The tests also cover
 * ties, reuse of a follower, ordering and the limits of the leader queue.
 */
#include "control_test_doubles.h"
#include "odometry/control/control_settings.h"
#include "odometry/control/imu_sample_sync.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using odometry::ImuSample;
using odometry::ImuSampleSync;

// Only x carries the number, so a released sample shows which input it came from.
Eigen::Vector3d value(double x) { return Eigen::Vector3d(x, 0, 0); }

std::vector<ImuSample> popAll(ImuSampleSync &sync) {
    std::vector<ImuSample> released;
    ImuSample sample;
    while (sync.popPaired(sample)) released.push_back(sample);
    return released;
}

TEST(ImuStreamPairing, LeaderTakesNearestFollowerWithoutInterpolation) {
    auto sync = ImuSampleSync::build(odometry::ControlSettings());
    // The leaders carry 1, 2 and 3, so a gyroscope value of 1.0 marks the one at 0.01.
    for (double t : {0.01, 0.02, 0.03}) sync->addLeader(t, value(100 * t));

    sync->addFollower(0.000, value(0.0));
    EXPECT_TRUE(popAll(*sync).empty()) << "one follower sample is not enough";

    // The leader at 0.01 is now bracketed: 0.012 is 0.002 away and 0.000 is 0.010 away. The value
    // must be exactly 1.2, where interpolation would give about 1.0.
    sync->addFollower(0.012, value(1.2));
    std::vector<ImuSample> released = popAll(*sync);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].time, 0.01);
    EXPECT_EQ(released[0].accelerometerTime, 0.012);
    EXPECT_EQ(released[0].accelerometer, value(1.2));
    EXPECT_EQ(released[0].gyroscope, value(1.0));

    sync->addFollower(0.024, value(2.4));
    released = popAll(*sync);
    ASSERT_EQ(released.size(), 1u) << "0.03 waits for a follower at or after it";
    EXPECT_EQ(released[0].time, 0.02);
    EXPECT_EQ(released[0].accelerometerTime, 0.024);

    // The later follower only settles the choice: 0.037 is 0.007 away from 0.03, while 0.024 is
    // 0.006 away and wins.
    sync->addFollower(0.037, value(3.7));
    released = popAll(*sync);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].time, 0.03);
    EXPECT_EQ(released[0].accelerometerTime, 0.024);
}

TEST(ImuStreamPairing, OnEqualDistanceTheEarlierFollowerIsChosen) {
    auto sync = ImuSampleSync::build(odometry::ControlSettings());
    // Quarters are exact in binary, so both distances are exactly 0.25 and the tie is not decided
    // by rounding.
    sync->addFollower(0.25, value(1));
    sync->addFollower(0.75, value(2));
    sync->addLeader(0.5, value(0));
    ImuSample paired;
    ASSERT_TRUE(sync->popPaired(paired));
    EXPECT_EQ(paired.accelerometerTime, 0.25);
}

TEST(ImuStreamPairing, FollowerAfterTheLeaderServesTheNextLeaderToo) {
    auto sync = ImuSampleSync::build(odometry::ControlSettings());
    sync->addFollower(0.000, value(0));
    sync->addFollower(0.010, value(1));
    sync->addFollower(0.030, value(3));
    // Both leaders are nearest to 0.010, each 0.002 away. Pairing the first must therefore not
    // remove that follower from the queue.
    sync->addLeader(0.008, value(0));
    sync->addLeader(0.012, value(0));
    const std::vector<ImuSample> released = popAll(*sync);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].accelerometerTime, 0.010);
    EXPECT_EQ(released[1].accelerometerTime, 0.010);
}

TEST(ImuStreamPairing, OutOfOrderLeaderIsReleasedInTimeOrder) {
    auto sync = ImuSampleSync::build(odometry::ControlSettings());
    // Nothing is popped between these two, so the late leader can still be put in front.
    sync->addLeader(0.02, value(2));
    sync->addLeader(0.01, value(1));
    sync->addFollower(0.00, value(0));
    sync->addFollower(0.05, value(5));
    const std::vector<ImuSample> released = popAll(*sync);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].time, 0.01);
    EXPECT_EQ(released[1].time, 0.02);
}

TEST(ImuStreamPairing, LeaderQueueLengthHoldsSamplesBack) {
    odometry::ControlSettings settings;
    // A leader may leave only while at least three are queued. All three are bracketed by the
    // followers at 0.0 and 1.0, but releasing one leaves two, so the others stay.
    settings.imuSyncLeaderQueueLength = 3;
    auto sync = ImuSampleSync::build(settings);
    sync->addFollower(0.0, value(0));
    sync->addFollower(1.0, value(1));
    sync->addLeader(0.1, value(0));
    sync->addLeader(0.2, value(0));
    EXPECT_TRUE(popAll(*sync).empty());
    sync->addLeader(0.3, value(0));
    EXPECT_EQ(popAll(*sync).size(), 1u);
}

TEST(ImuStreamPairing, StalledFollowerBoundsTheLeaderQueueWithRateLimitedWarnings) {
    auto sync = ImuSampleSync::build(odometry::ControlSettings()); // bound 2 * 1 + 500
    testing::internal::CaptureStderr();
    // 1600 leaders against a bound of 502 make 1098 drops. The warning gives the length before the
    // drop, 503, and comes again after every 502 drops.
    for (int i = 0; i < 1600; ++i) sync->addLeader(0.001 * i, value(i));
    const std::string log = testing::internal::GetCapturedStderr();
    // 1098 drops, reported at drops 1, 503 and 1005.
    EXPECT_EQ(odometry_control_test::countLines(log, "Orvanta WARN: Long sample sync leader queue 503\n"), 3) << log;

    // These two followers bracket every leader left, 1.098 to 1.599, so the first one popped is
    // the oldest that survived.
    sync->addFollower(0.0, value(0));
    sync->addFollower(2.0, value(0));
    ImuSample first;
    ASSERT_TRUE(sync->popPaired(first));
    EXPECT_NEAR(first.time, 0.001 * 1098, 1e-12) << "the earliest samples went";
}

} // namespace
