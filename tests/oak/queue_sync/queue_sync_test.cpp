/*
 * Exercises QueueSync, which gathers messages from several device queues into one group and tells
 * when the required streams have all contributed. The fixture registers streams on a fake device
 * and pushes messages with a chosen time and sequence number. A test then calls poll() to read the
 * queues, isReady() to ask whether the group is complete and takeGroup() to remove it. A positive
 * tolerance matches by device time, while -1 matches by sequence number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue_sync.h"
#include "support/exception_message.h"
#include "support/fake_depthai.h"

namespace {

namespace py = pybind11;
using orvanta::daiPlugin::internal::QueueSync;

// A fake device with the session's streams: "primary", "secondary" and
// "depth" required, "primaryScript" optional, "trackedFeatures" features.
class QueueSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        depthai = test_support::fakeDepthai();
        device = depthai.attr("Device")();
    }

    std::unique_ptr<QueueSync> create(double tolerance) {
        auto sync = QueueSync::create(device, tolerance);
        sync->addFrameQueue("primary", 8, false);
        sync->addFrameQueue("secondary", 8, false);
        sync->addFrameQueue("primaryScript", 8, true);
        sync->addFrameQueue("depth", 20, false);
        sync->addFeatureQueue("trackedFeatures", 20);
        return sync;
    }

    // QueueSync puts orvanta_ in front of a stream's name when it asks the device for a queue, so
    // the lookup here has to do the same.
    py::object queue(const std::string &stream) { return device.attr("queues")[py::str("orvanta_" + stream)]; }

    py::object frame(double t, int sequence) { return depthai.attr("ImgFrameMessage")(t, sequence); }

    void push(const std::string &stream, double t, int sequence = 0) {
        // Feature messages are another Python type and carry a list, here of the two entries 1 and
        // 2, which is why a test expects a length of 2.
        if (stream == "trackedFeatures") {
            queue(stream).attr("push")(depthai.attr("TrackedFeaturesMessage")(t, sequence, py::make_tuple(1, 2)));
        } else {
            queue(stream).attr("push")(frame(t, sequence));
        }
    }

    static double timeOf(const py::object &message) {
        return message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
    }

    py::module_ depthai;
    py::object device;
};

TEST_F(QueueSyncTest, TimeModeJoinsWithinToleranceAndReopensAfterIt) {
    auto sync = create(0.01);
    // The first message sets the group's time. With 10.000 and a tolerance of 0.01 the window runs
    // from 9.990 to 10.010, so a primary frame at 9.985 falls before it.
    push("depth", 10.000);
    EXPECT_TRUE(sync->poll());
    push("primary", 9.985);
    EXPECT_FALSE(sync->poll()); // too old: dropped
    // A dropped message has also left its queue, so it cannot hold up the newer frame pushed next.
    EXPECT_FALSE(py::bool_(queue("primary").attr("has")()));
    push("primary", 10.004);
    push("secondary", 10.010); // exactly the tolerance still joins
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->isReady()); // features missing
    // This is 0.0101 after the group's time, just past the window. The three frames gathered so
    // far are given up, and new ones have to arrive before the group is ready.
    push("trackedFeatures", 10.0101);
    EXPECT_TRUE(sync->poll()); // opens a new group at 10.0101
    EXPECT_FALSE(sync->isReady());
    push("depth", 10.012);
    push("primary", 10.013);
    push("secondary", 10.014);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isReady());
    const QueueSync::Group group = sync->takeGroup();
    // The group keeps the time of the message that opened it, while its members keep their own
    // times.
    EXPECT_DOUBLE_EQ(group.time, 10.0101);
    EXPECT_TRUE(group.hasTime);
    ASSERT_EQ(group.frames.size(), 3u);
    EXPECT_DOUBLE_EQ(timeOf(group.frames.at("depth").message), 10.012);
    EXPECT_DOUBLE_EQ(timeOf(group.frames.at("primary").message), 10.013);
    ASSERT_EQ(group.features.count("trackedFeatures"), 1u);
    EXPECT_EQ(py::len(group.features.at("trackedFeatures").list), 2u);
}

TEST_F(QueueSyncTest, BothToleranceBoundsJoin) {
    // Times exact in binary, so that the bounds themselves are tested.
    auto sync = create(0.25);
    // Depth is visited first and sets the time to 2.0, which puts the other two frames exactly
    // 0.25 away on either side. Had secondary opened the group at 1.75, primary would be 0.5 away
    // and could not join.
    push("depth", 2.0);
    push("primary", 2.25);
    push("secondary", 1.75);
    push("trackedFeatures", 2.0);
    EXPECT_TRUE(sync->poll());
    EXPECT_TRUE(sync->isReady());
    EXPECT_DOUBLE_EQ(sync->takeGroup().time, 2.0);

    push("depth", 3.0);
    push("primary", 3.25);
    EXPECT_TRUE(sync->poll());
    push("secondary", 3.2501); // past the bound: a new group
    EXPECT_TRUE(sync->poll());
    // The group opened at 3.2501 accepts times from 3.0001 on, so 2.99 is dropped and the group
    // stays as it was.
    push("depth", 2.99);
    EXPECT_FALSE(sync->poll()); // too old for the new group
    EXPECT_DOUBLE_EQ(sync->takeGroup().time, 3.2501);
}

TEST_F(QueueSyncTest, OptionalStreamsAreNotRequiredButCanDiscardTheGroup) {
    auto sync = create(0.01);
    // The optional message opens the group at 5.0 although poll() returns false: the result is
    // true here only once a message of a required stream joins.
    push("primaryScript", 5.0);
    EXPECT_FALSE(sync->poll()); // only an optional stream delivered
    for (const char *stream : {"depth", "primary", "secondary", "trackedFeatures"}) push(stream, 5.001);
    EXPECT_TRUE(sync->poll());
    EXPECT_TRUE(sync->isReady());
    const QueueSync::Group group = sync->takeGroup();
    EXPECT_EQ(group.frames.count("primaryScript"), 1u);

    // A late optional message still discards an incomplete group.
    for (const char *stream : {"depth", "primary"}) push(stream, 6.0);
    EXPECT_TRUE(sync->poll()); // the first message sets the new group's time
    // The window around 6.0 ends at 6.01, so this message opens a group of its own at 6.02. That
    // window begins at 6.01, and the secondary and feature messages at 6.0 are then too old to
    // join.
    push("primaryScript", 6.02);
    EXPECT_FALSE(sync->poll());
    push("secondary", 6.0);
    push("trackedFeatures", 6.0);
    sync->poll();
    EXPECT_FALSE(sync->isReady()); // depth and primary were discarded
    // An incomplete group can be taken as well, which lets the test look at what it holds.
    const QueueSync::Group reopened = sync->takeGroup();
    EXPECT_DOUBLE_EQ(reopened.time, 6.02);
    EXPECT_EQ(reopened.frames.count("depth"), 0u);
}

TEST_F(QueueSyncTest, SequenceModeMatchesSequenceNumbers) {
    auto sync = create(-1);
    for (const char *stream : {"depth", "primary", "secondary", "trackedFeatures"}) push(stream, 1.0, 7);
    sync->poll();
    ASSERT_TRUE(sync->isReady());
    testing::internal::CaptureStderr();
    EXPECT_EQ(sync->takeGroup().sequenceNumber, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The number of a group that was taken is remembered, so a late message with the same number
    // does not open it again.
    push("depth", 2.0, 7);
    EXPECT_FALSE(sync->poll()); // group 7 was taken
    push("depth", 2.0, 8);
    push("primary", 9.0, 8); // time does not matter
    EXPECT_TRUE(sync->poll());
    // A higher number replaces the unfinished group 8, and its depth and primary frames go with
    // it.
    push("secondary", 2.0, 9);
    EXPECT_TRUE(sync->poll()); // opens group 9
    for (const char *stream : {"depth", "primary", "trackedFeatures"}) push(stream, 2.0, 9);
    sync->poll();
    ASSERT_TRUE(sync->isReady());
    const QueueSync::Group group = sync->takeGroup();
    EXPECT_EQ(group.sequenceNumber, 9);
    EXPECT_EQ(group.frames.size(), 3u);
}

TEST_F(QueueSyncTest, UnsynchronizedWarningInSequenceModeOnly) {
    for (const double tolerance : {-1.0, 0.01}) {
        auto sync = create(tolerance);
        for (const char *stream : {"depth", "secondary", "trackedFeatures"}) push(stream, 1.0, 3);
        // The test keeps this frame so that it can change the number of the very object the group
        // holds.
        py::object primary = frame(1.0, 3);
        queue("primary").attr("push")(primary);
        sync->poll();
        ASSERT_TRUE(sync->isReady());
        // The members' numbers are read again when the group is taken: one
        // that changed since it joined is reported, once, and kept.
        primary.attr("_sequence") = 5;
        testing::internal::CaptureStderr();
        const QueueSync::Group group = sync->takeGroup();
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(group.frames.size(), 3u);
        EXPECT_EQ(printed, tolerance < 0 ? "Orvanta WARN: Frames are not synchronized!\n" : "") << tolerance;
    }
}

TEST_F(QueueSyncTest, AddingAStreamTwiceKeepsTheFirstQueue) {
    auto sync = QueueSync::create(device, 0.01);
    sync->addFrameQueue("depth", 20, false);
    sync->addFrameQueue("depth", 3, false);
    sync->addFeatureQueue("trackedFeatures", 20);
    sync->addFeatureQueue("trackedFeatures", 4);
    // The second call for a name asks the device for nothing, so the sizes 3 and 4 do not appear
    // in the log.
    const std::vector<std::string> expected = {"getOutputQueue orvanta_depth 20 False",
                                               "getOutputQueue orvanta_trackedFeatures 20 False"};
    EXPECT_EQ(test_support::callLog(), expected);
}

TEST_F(QueueSyncTest, VisitsQueuesInNameOrderFramesThenOptionalThenFeatures) {
    auto sync = create(0.01);
    // Without this the getOutputQueue calls made by create() would stand before those of poll().
    depthai.attr("reset")();
    sync->poll();
    // The order matters when several messages wait, because the first one visited sets the time of
    // a new group.
    const std::vector<std::string> expected = {"has orvanta_depth", "has orvanta_primary", "has orvanta_secondary",
                                               "has orvanta_primaryScript", "has orvanta_trackedFeatures"};
    EXPECT_EQ(test_support::callLog(), expected);
}

TEST_F(QueueSyncTest, AnEmptyMessageIsAnInternalError) {
    auto sync = create(0.01);
    queue("depth").attr("push")(py::none());
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { sync->poll(); }), "Orvanta assert failed: wrappers/oak/src/queue_sync.cpp:78");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: assert failed: wrappers/oak/src/queue_sync.cpp:78\n");
    // Feature queues have a check of their own, reached here through a second QueueSync that has
    // no frame streams.
    auto features = QueueSync::create(device, 0.01);
    features->addFeatureQueue("trackedFeatures", 20);
    queue("trackedFeatures").attr("push")(py::none());
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { features->poll(); }), "Orvanta assert failed: wrappers/oak/src/queue_sync.cpp:94");
    // GoogleTest allows one stderr capture at a time, so this one must be ended even though its
    // text is not compared.
    testing::internal::GetCapturedStderr();
}

} // namespace
