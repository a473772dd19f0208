/*
 * Checks how a channel carries numbered messages from a caller to a SLAM step and hands the
 * answers back, with the step run either inside push or on a worker thread. A fake step echoes
 * each message's number into its response, so a test can tell which message an answer belongs to.
 * The test and the fake step share a log whose mutex and condition variable let the test stall the
 * step, count finished steps and choose a message to fail. Blocking is shown by starting a push on
 * a second thread, seeing it time out, then releasing the step.
 */
#include "aft/exchange/channel.h"

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each message carries its number as the id of its one shared key frame.
int numberOf(const aft::VioToSlamMessage &message) { return message.sharedVariables.begin()->id; }

// The number is captured by value, so the returned callable stays valid after this function ends.
// Clearing first matters because a channel can hand out a slot that still holds an earlier
// message, and numberOf reads the first variable.
aft::Channel::Fill fillNumber(int number) {
    return [number](aft::VioToSlamMessage &message) {
        message.sharedVariables.clear();
        message.sharedVariables.insert({slam::VariableId::KEY_FRAME, number});
    };
}

// What the fake step saw; shared with the test, which outlives the channel.
struct StepLog {
    std::mutex mutex;
    // Serves both directions: the step waits on it for held to drop, and the test waits on it for
    // stepped to grow. That is why the notifications wake all waiters.
    std::condition_variable changed;
    bool held = false; // steps wait while set
    int failOn = -1; // the message number whose step fails
    int throwOn = -1; // the message number whose step throws
    std::vector<int> stepped;
    // Written without the mutex, so read it after the channel has been destroyed.
    std::thread::id destroyedOn;

    void hold(bool value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = value;
        }
        changed.notify_all();
    }
    // Waits without a time limit, so a step that never arrives hangs the test. A count already
    // reached returns at once.
    void waitForSteps(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stepped.size() >= count; });
    }
};

// Answers each message with its number as the shared key frame.
class FakeStep : public aft::SyncSlam {
public:
    explicit FakeStep(StepLog &log) : log(log) {}
    ~FakeStep() override { log.destroyedOn = std::this_thread::get_id(); }

    // The number is logged before the throw, so a throwing message still counts as stepped. In
    // that case the response is left with failed false, and a failed answer seen by the test must
    // have been produced by the channel.
    void step(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
        const int number = numberOf(message);
        response.failed = false;
        response.sharedVariables.assign(1, {slam::VariableId::KEY_FRAME, number});
        std::unique_lock<std::mutex> lock(log.mutex);
        log.changed.wait(lock, [&] { return !log.held; });
        log.stepped.push_back(number);
        response.failed = number == log.failOn;
        log.changed.notify_all();
        if (number == log.throwOn) throw std::runtime_error("Orvanta error: step broke");
    }

private:
    StepLog &log;
};

odometry::Parameters channelParameters(bool async, bool pipelined, unsigned queueLength) {
    odometry::Parameters parameters;
    parameters.slam.asyncSlam = async;
    parameters.slam.slamResultsWhenReady = pipelined;
    parameters.slam.maxPendingSlamResults = queueLength;
    return parameters;
}

// The step keeps a reference to the log, so declare the log before the channel; locals are
// destroyed in reverse order.
std::unique_ptr<aft::Channel> channelOf(StepLog &log, const odometry::Parameters &parameters) {
    return aft::Channel::build(std::make_unique<FakeStep>(log), parameters);
}

// The number of the response `poll` hands over; -1 when none.
int polledNumber(aft::Channel &channel, bool wait) {
    // Tests number their messages from 1, so -1 cannot be mistaken for an answer.
    int number = -1;
    channel.poll([&](const aft::SlamToVioResponse &response) { number = response.sharedVariables.at(0).id; }, wait);
    return number;
}

TEST(ChannelSync, RunsTheStepInsidePushAndHandsEachResponseOverOnce) {
    StepLog log;
    auto channel = channelOf(log, channelParameters(false, true, 0));
    bool readCalled = false;
    EXPECT_FALSE(channel->poll([&](const aft::SlamToVioResponse &) { readCalled = true; }, false));
    EXPECT_FALSE(readCalled);
    // In synchronous mode no worker could deliver an answer later, so a waiting poll with nothing
    // to read must raise an error instead of blocking.
    EXPECT_EQ(errorOf([&] { channel->poll([](const aft::SlamToVioResponse &) {}, true); }), "Orvanta error: x:56");

    EXPECT_TRUE(channel->push(fillNumber(1)));
    // Read without the lock, since the step has already run on this thread inside push.
    EXPECT_EQ(log.stepped, std::vector<int>{1});
    EXPECT_TRUE(channel->push(fillNumber(2))); // overwrites the unread answer
    EXPECT_EQ(polledNumber(*channel, false), 2);
    EXPECT_EQ(polledNumber(*channel, false), -1);
}

TEST(ChannelFactory, DestroysTheStepOnTheCallersThread) {
    StepLog log;
    for (const odometry::Parameters &parameters :
         {channelParameters(false, true, 0), channelParameters(true, false, 0), channelParameters(true, true, 2)}) {
        // A default id equals no running thread, so a value left from the previous round cannot
        // satisfy the check.
        log.destroyedOn = {};
        // The channel is a temporary that dies at the end of this statement, so its destructor has
        // finished before the check below.
        channelOf(log, parameters)->push(fillNumber(1));
        EXPECT_EQ(log.destroyedOn, std::this_thread::get_id());
    }
}

TEST(ChannelAsync, WithoutPipeliningASecondPushWaitsForTheFirstMessage) {
    StepLog log;
    // Set before the first push, so that the step for message 1 cannot finish until the test
    // allows it.
    log.hold(true);
    // The queue length of 5 must have no effect here: with pipelining off, the second push still
    // waits.
    auto channel = channelOf(log, channelParameters(true, false, 5));
    EXPECT_TRUE(channel->push(fillNumber(1)));
    std::future<bool> second = std::async(std::launch::async, [&] { return channel->push(fillNumber(2)); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    log.hold(false);
    EXPECT_TRUE(second.get());
    log.waitForSteps(2);
    EXPECT_EQ(log.stepped, (std::vector<int>{1, 2}));
}

TEST(ChannelAsync, QueueOfThreeHoldsThreeMessagesAndPollGivesTheLatestAnswer) {
    StepLog log;
    log.hold(true);
    auto channel = channelOf(log, channelParameters(true, true, 3));
    std::vector<const aft::VioToSlamMessage *> slots;
    for (int number = 1; number <= 3; ++number) {
        EXPECT_TRUE(channel->push([&, number](aft::VioToSlamMessage &message) {
            slots.push_back(&message);
            fillNumber(number)(message);
        }));
    }
    // Three distinct slots, taken smallest first.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_LT(slots[0], slots[1]);
    EXPECT_LT(slots[1], slots[2]);
    // The step for message 1 is still held, so all three places are taken and the fourth push has
    // to block.
    std::future<bool> fourth = std::async(std::launch::async, [&] { return channel->push(fillNumber(4)); });
    EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
    log.hold(false);
    EXPECT_TRUE(fourth.get());
    log.waitForSteps(4);
    // The worker publishes after it records the step; wait for the answer.
    int latest = -1;
    // A waiting poll may return an earlier answer, such as 3, before 4 is published. The loop
    // keeps the newest one, and its bound turns a lost answer into a failure.
    for (int tries = 0; tries < 1000 && latest != 4; ++tries) {
        const int number = polledNumber(*channel, true);
        if (number != -1) latest = number;
    }
    EXPECT_EQ(latest, 4);
    EXPECT_EQ(polledNumber(*channel, false), -1);
}

TEST(ChannelAsync, NoPendingLimitGivesTheTunedSetsQueueOfFifteen) {
    // The defaults (results when ready, no pending limit) must start.
    StepLog log;
    log.hold(true);
    auto channel = channelOf(log, channelParameters(true, true, 0));
    for (int number = 1; number <= 15; ++number) EXPECT_TRUE(channel->push(fillNumber(number)));
    std::future<bool> over = std::async(std::launch::async, [&] { return channel->push(fillNumber(16)); });
    EXPECT_EQ(over.wait_for(50ms), std::future_status::timeout);
    log.hold(false);
    EXPECT_TRUE(over.get());
    log.waitForSteps(16);
}

TEST(ChannelAsync, OneMessageAtATimeReusesTheSmallestSlot) {
    StepLog log;
    auto channel = channelOf(log, channelParameters(true, true, 3));
    std::vector<const aft::VioToSlamMessage *> slots;
    for (int number = 1; number <= 3; ++number) {
        channel->push([&, number](aft::VioToSlamMessage &message) {
            slots.push_back(&message);
            fillNumber(number)(message);
        });
        // Waiting for the answer before the next push means the slot is free again, so every round
        // should get the same address.
        EXPECT_EQ(polledNumber(*channel, true), number);
    }
    EXPECT_EQ(slots, std::vector<const aft::VioToSlamMessage *>(3, slots.front()));
}

TEST(ChannelAsync, AFailedStepStopsTheWorkerAndLaterCallsReturn) {
    struct Case {
        const char *name;
        int failOn;
        int throwOn;
        const char *cpuList;
        const char *stderrStart; // of what the worker prints
    };
    const Case cases[] = {
        {"failed step", 1, -1, "", ""},
        {"step that throws", -1, 1, "", "Orvanta ERROR: step broke\n"},
        {"CPU list the system refuses", -1, -1, "100000", "Orvanta ERROR: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepLog log;
        log.failOn = c.failOn;
        log.throwOn = c.throwOn;
        odometry::Parameters parameters = channelParameters(true, false, 0);
        parameters.core.slamCpuAffinity = c.cpuList;
        // Capturing starts before the channel exists, because the worker may print as soon as it
        // runs.
        testing::internal::CaptureStderr();
        auto channel = channelOf(log, parameters);
        EXPECT_TRUE(channel->push(fillNumber(1)));
        bool failed = false;
        EXPECT_TRUE(channel->poll([&](const aft::SlamToVioResponse &response) { failed = response.failed; }, true));
        EXPECT_TRUE(failed);
        bool filled = false;
        // After a failure push still returns true but drops the message: the fill callback must
        // not run.
        EXPECT_TRUE(channel->push([&](aft::VioToSlamMessage &) { filled = true; }));
        EXPECT_FALSE(filled);
        // Nothing more will come: waiting returns instead of hanging.
        EXPECT_FALSE(channel->poll([](const aft::SlamToVioResponse &) { ADD_FAILURE(); }, true));
        // Destroyed before the capture is read, so that text printed up to the end of the
        // channel's life is included.
        channel.reset();
        const std::string printed = testing::internal::GetCapturedStderr();
        // Compares just the beginning, leaving the rest of a system error message free to vary.
        EXPECT_EQ(printed.substr(0, std::string(c.stderrStart).size()), c.stderrStart);
        if (std::string(c.stderrStart).empty()) EXPECT_EQ(printed, "");
    }
}

// Run under ThreadSanitizer too: the reader and the worker share only what
// the response mutex guards.
TEST(ChannelAsync, ManyPushesAndPollsSeeAnswersInOrder) {
    StepLog log;
    auto channel = channelOf(log, channelParameters(true, true, 2));
    constexpr int MESSAGES = 400;
    int lastSeen = 0;
    for (int number = 1; number <= MESSAGES; ++number) {
        EXPECT_TRUE(channel->push(fillNumber(number)));
        channel->poll(
            [&](const aft::SlamToVioResponse &response) {
                const int seen = response.sharedVariables.at(0).id;
                // Answers may be skipped but not repeated or reordered: 5 after 3 passes, 3 after
                // 3 fails.
                EXPECT_GT(seen, lastSeen);
                lastSeen = seen;
                // Long enough for the worker to publish meanwhile.
                if (seen % 16 == 0) std::this_thread::sleep_for(1ms);
            },
            false);
    }
    // Every step has been logged after this, yet the last answer may still be unpublished, so the
    // loop below keeps polling until 400 arrives. If the push loop already saw 400, it is skipped.
    log.waitForSteps(MESSAGES);
    while (lastSeen != MESSAGES) {
        const int number = polledNumber(*channel, true);
        if (number != -1) lastSeen = number;
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.stepped.size(), static_cast<std::size_t>(MESSAGES));
    // Though answers may be skipped, messages may not: each must be stepped once in push order,
    // from stepped[0] == 1 to stepped[399] == 400.
    for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ(log.stepped[i], i + 1);
}

} // namespace
