/*
 * These tests feed a latency tracker by hand: inputs are announced as they go in and outputs as
 * they arrive, and the count under each named statistic shows which pairs were matched. An output
 * is matched by its tag if it carries that of a fed frame or trigger, otherwise by gyroscope time.
 * A match uses up the input and drops older ones of its kind still waiting.
 */
#include "replay/session/latency_statistics.h"

#include <gtest/gtest.h>

namespace {

using replay::LatencyStatistics;

double countOf(const LatencyStatistics &latency, const std::string &name) {
    return latency.statistics().total(name).count;
}

TEST(LatencyStatistics, FramesAndTriggersGetTagsOfTheirOwnAndAreMatchedOnce) {
    auto latency = replay::createLatencyStatistics(true);
    EXPECT_EQ(latency->frameFed(), 1);
    EXPECT_EQ(latency->frameFed(), 2);
    EXPECT_EQ(latency->frameFed(), 3);
    EXPECT_EQ(latency->triggerFed(), LatencyStatistics::FIRST_TRIGGER_TAG);
    EXPECT_EQ(latency->triggerFed(), LatencyStatistics::FIRST_TRIGGER_TAG + 1);

    latency->outputArrived(2, 0.0); // frame 1 is passed over and dropped
    latency->outputArrived(2, 0.0); // already matched
    latency->outputArrived(1, 0.0); // dropped
    latency->outputArrived(LatencyStatistics::FIRST_TRIGGER_TAG + 1, 0.0);
    latency->outputArrived(LatencyStatistics::FIRST_TRIGGER_TAG, 0.0);
    EXPECT_EQ(countOf(*latency, "frame->output latency"), 1);
    EXPECT_EQ(countOf(*latency, "trigger->output latency"), 1);
    EXPECT_EQ(countOf(*latency, "gyro->output latency"), 0);
    const std::vector<double> values = latency->statistics().history("frame->output latency");
    ASSERT_EQ(values.size(), 1u);
    // The latency comes from a real clock, so only a range can be checked: not negative and under
    // a minute.
    EXPECT_GE(values[0], 0.0);
    EXPECT_LT(values[0], 60e3) << "milliseconds";
}

TEST(LatencyStatistics, UntaggedOutputsAreMatchedByGyroscopeTime) {
    auto latency = replay::createLatencyStatistics(false);
    for (double t : {0.1, 0.2, 0.3}) latency->gyroscopeFed(t);
    latency->outputArrived(0, 0.25); // drops 0.1 and 0.2, 0.3 waits
    // Tags 0 and -1 belong to no fed frame, so 0.3 finds the waiting sample; the repeat on the
    // next line finds nothing.
    latency->outputArrived(-1, 0.3);
    latency->outputArrived(0, 0.3);
    EXPECT_EQ(countOf(*latency, "gyro->output latency"), 1);
    EXPECT_EQ(countOf(*latency, "frame->output latency"), 0);
}

TEST(LatencyStatistics, WaitingListsAreBounded) {
    auto latency = replay::createLatencyStatistics(false, 2);
    // With room for two, feeding frames 1, 2 and 3 leaves 2 and 3 waiting.
    for (int i = 0; i < 3; ++i) latency->frameFed();
    latency->outputArrived(1, 0.0); // pushed out by the third frame
    EXPECT_EQ(countOf(*latency, "frame->output latency"), 0);
    latency->outputArrived(3, 0.0);
    EXPECT_EQ(countOf(*latency, "frame->output latency"), 1);
}

} // namespace
