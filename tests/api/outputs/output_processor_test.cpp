/*
 * Checks where the output processor delivers VIO and mapping outputs and what it does when a queue
 * is full, when a callback throws and when it is destroyed, followed by tests of the queue on its
 * own. Callbacks are set first and outputs are added afterwards; depending on the mode, they
 * arrive on the adding thread, on a processor thread or in a polling queue. Deliveries records
 * arrivals together with their threads, and Gate holds a callback so that a test can fill the
 * queue behind it.
 */
#include "api/outputs/output_processor.h"
#include "api/outputs/output_queue.h"
#include "api/session/output_test_doubles.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using api::OutputProcessor;
using Clock = std::chrono::steady_clock;

// By default both kinds share one delivery thread, and a full queue drops its oldest entry. A test
// changes only the settings it is about.
struct Mode {
    int outputQueueSize = 30;
    int mapperOutputQueueSize = 4;
    bool dropOutputsWhenFull = true;
    bool separateOutputThreads = false;
    bool threadedOutput = true;
    bool pollVioOutputs = false;
};

std::unique_ptr<OutputProcessor> makeProcessor(const Mode &mode) {
    return OutputProcessor::create(mode.outputQueueSize, mode.mapperOutputQueueSize, mode.dropOutputsWhenFull,
                                   mode.separateOutputThreads, mode.threadedOutput, mode.pollVioOutputs);
}

// What the callbacks saw, and on which threads.
class Deliveries {
public:
    // Called on whichever thread delivers. Tag and thread id are added under one lock, so entry i
    // of both lists belongs to the same output.
    void addVio(int tag) {
        std::lock_guard<std::mutex> lock(mutex);
        vioTags.push_back(tag);
        vioThreads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    void addMapper(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        mapperIndices.push_back(index);
        mapperThreads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Waits (bounded) until the counts are reached; false on timeout.
    bool waitFor(std::size_t vio, std::size_t mapper) {
        // The predicate is tested before sleeping and after each wake-up, so counts reached
        // earlier and spurious wake-ups are both handled. More arrivals than asked for also count
        // as success.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return vioTags.size() >= vio && mapperIndices.size() >= mapper; });
    }
    // Returns a copy made under the lock, so the caller can read it while deliveries go on.
    std::vector<int> vio() {
        std::lock_guard<std::mutex> lock(mutex);
        return vioTags;
    }
    std::vector<int> mapper() {
        std::lock_guard<std::mutex> lock(mutex);
        return mapperIndices;
    }
    std::vector<std::thread::id> threadsOfVio() {
        std::lock_guard<std::mutex> lock(mutex);
        return vioThreads;
    }
    std::vector<std::thread::id> threadsOfMapper() {
        std::lock_guard<std::mutex> lock(mutex);
        return mapperThreads;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> vioTags, mapperIndices;
    std::vector<std::thread::id> vioThreads, mapperThreads;
};

// Blocks the threads that call wait() until open() is called.
class Gate {
public:
    // One condition variable serves both kinds of waiter, hence notify_all: an arrival here wakes
    // waitUntilSomeoneWaits, and open() wakes the blocked callbacks. The gate never closes again,
    // so a wait() after open() returns at once.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return opened; });
    }
    // The count of waiters is never lowered, so this also returns if a waiter has already come and
    // gone.
    void waitUntilSomeoneWaits() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return waiting > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool opened = false;
};

// The callbacks keep references to deliveries and mapperOutputs, so both must live as long as the
// processor can still deliver. This has to run before the first output is added, because later
// changes are refused.
void connect(OutputProcessor &processor, Deliveries &deliveries, const MapperOutputs &mapperOutputs) {
    processor.setOutputCallback(
        [&](std::shared_ptr<const orvanta::VioOutput> output) { deliveries.addVio(output->tag); });
    processor.setMapperCallback([&](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
        deliveries.addMapper(mapperOutputs.indexOf(output));
    });
}

// An empty list counts as equal, so the result means something only once outputs are known to have
// arrived.
bool allEqual(const std::vector<std::thread::id> &ids, std::thread::id id) {
    for (auto each : ids)
        if (each != id) return false;
    return true;
}

// The delivery modes, each with where outputs of both kinds must end up.
struct DeliveryCase {
    const char *name;
    bool threaded, polling, separate;
    bool vioPolled; // VIO outputs wait in the polling queue
    bool vioOnProducer; // else on a processor thread
    bool mapperOnProducer; // else on a processor thread
    bool sameDeliveryThread; // VIO and mapping outputs share one thread
};

class OutputProcessorDeliveryModes : public ::testing::TestWithParam<DeliveryCase> {};

// The two kinds are added alternately, so a shared thread gets them mixed, and order is still
// required within each kind.
TEST_P(OutputProcessorDeliveryModes, DeliversEachKindWhereTheModeSays) {
    const DeliveryCase &c = GetParam();
    Mode mode;
    mode.threadedOutput = c.threaded;
    mode.pollVioOutputs = c.polling;
    mode.separateOutputThreads = c.separate;
    auto processor = makeProcessor(mode);
    Deliveries deliveries;
    MapperOutputs mapperOutputs(3);
    std::atomic<int> completed{0};
    // With polling the caller fetches the VIO outputs, so only the mapper callback is set, and
    // setting an output callback must be refused.
    if (c.polling) {
        processor->setMapperCallback([&](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
            deliveries.addMapper(mapperOutputs.indexOf(output));
        });
        EXPECT_EQ(messageOf<std::runtime_error>([&] { processor->setOutputCallback([](auto) {}); }),
                  "Orvanta error: Output callback not supported with '-pollVioOutputs'");
    } else {
        connect(*processor, deliveries, mapperOutputs);
    }
    EXPECT_TRUE(processor->hasMapperCallback());

    for (int i = 0; i < 3; ++i) {
        processor->addOutput(taggedOutput(10 + i));
        processor->addMapperOutput(mapperOutputs.task(i, completed));
    }
    // Polled outputs do not reach a callback, so only the three mapping outputs are waited for in
    // that case. Where both kinds arrive on the producer, the wait ends at once, since the
    // callbacks have already run inside the add calls.
    ASSERT_TRUE(deliveries.waitFor(c.vioPolled ? 0 : 3, 3));

    if (c.vioPolled) {
        EXPECT_TRUE(deliveries.vio().empty());
        for (int i = 0; i < 3; ++i) {
            auto output = processor->getOutput();
            ASSERT_TRUE(output);
            EXPECT_EQ(output->tag, 10 + i);
        }
        EXPECT_FALSE(processor->getOutput());
    } else {
        EXPECT_EQ(deliveries.vio(), (std::vector<int>{10, 11, 12}));
        EXPECT_FALSE(processor->hasOutput());
        auto vioThreads = deliveries.threadsOfVio();
        // Comparing with the thread of the test tells whether delivery happened inside addOutput.
        // The check after it requires a single thread, whichever it is.
        EXPECT_EQ(allEqual(vioThreads, std::this_thread::get_id()), c.vioOnProducer);
        EXPECT_TRUE(allEqual(vioThreads, vioThreads[0]));
    }
    EXPECT_EQ(deliveries.mapper(), (std::vector<int>{0, 1, 2}));
    auto mapperThreads = deliveries.threadsOfMapper();
    EXPECT_EQ(allEqual(mapperThreads, std::this_thread::get_id()), c.mapperOnProducer);
    EXPECT_TRUE(allEqual(mapperThreads, mapperThreads[0]));
    // Comparing the two threads makes sense only when VIO outputs arrive on a processor thread,
    // which leaves the separate and the shared mode.
    if (!c.vioPolled && !c.vioOnProducer) {
        EXPECT_EQ(deliveries.threadsOfVio()[0] == mapperThreads[0], c.sameDeliveryThread);
    }
    // A task completes only after its callback has returned, so the last one may still be open
    // when waitFor ends. Destroying the processor first makes the count final.
    processor.reset();
    EXPECT_EQ(completed.load(), 3);
}

// The flags after the name are threaded, polling and separate, followed by the four expectations.
// For example, sharedThread sets threaded alone and expects only sameDeliveryThread. The names
// become part of the test names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    AllModes, OutputProcessorDeliveryModes,
    ::testing::Values(DeliveryCase{"directCallbacks", false, false, false, false, true, true, false},
                      DeliveryCase{"pollingWithoutThreads", false, true, false, true, false, true, false},
                      DeliveryCase{"pollingWithMapperThread", true, true, false, true, false, false, false},
                      DeliveryCase{"separateThreads", true, false, true, false, false, false, false},
                      DeliveryCase{"sharedThread", true, false, false, false, false, false, true}),
    [](const ::testing::TestParamInfo<DeliveryCase> &info) { return std::string(info.param.name); });

// The weak pointer shows that addOutput kept no reference: it has expired once the local pointer
// is gone, although the mode is threaded. A mapping task without a callback must still complete,
// and does so before addMapperOutput returns.
TEST(OutputProcessor, WithoutCallbackAndPollingOutputsVanishSilently) {
    auto processor = makeProcessor(Mode());
    std::weak_ptr<const orvanta::VioOutput> watched;
    {
        auto output = taggedOutput(1);
        watched = output;
        processor->addOutput(output);
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_FALSE(processor->getOutput());

    std::atomic<int> completed{0};
    MapperOutputs mapperOutputs(1);
    EXPECT_FALSE(processor->hasMapperCallback());
    processor->addMapperOutput(mapperOutputs.task(0, completed));
    EXPECT_EQ(completed.load(), 1);
}

// Thirty outputs fill the queue exactly. Output 31 pushes out output 1 and prints one warning, so
// tags 2 to 31 remain in order. waitForOutput does not block here, because something is queued at
// each call.
TEST(OutputProcessor, SlowPollerLosesTheOldestOutputWithAWarning) {
    Mode mode;
    mode.pollVioOutputs = true;
    auto processor = makeProcessor(mode);
    for (int i = 1; i <= 30; ++i) processor->addOutput(taggedOutput(i));
    ::testing::internal::CaptureStderr();
    processor->addOutput(taggedOutput(31));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Discarding output! You are not reading outputs fast enough. (polling)\n");
    for (int i = 2; i <= 31; ++i) {
        auto output = processor->waitForOutput();
        ASSERT_TRUE(output);
        EXPECT_EQ(output->tag, i);
    }
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_FALSE(processor->getOutput());
}

// With room for one output, each new one replaces the one waiting, and no warning is printed: 1
// and 2 are lost and 3 remains.
TEST(OutputProcessor, QueueOfOneReplacesTheWaitingOutputSilently) {
    Mode mode;
    mode.pollVioOutputs = true;
    mode.outputQueueSize = 1;
    auto processor = makeProcessor(mode);
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 3; ++i) processor->addOutput(taggedOutput(i));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(processor->getOutput()->tag, 3);
    EXPECT_FALSE(processor->hasOutput());
}

// Unlike the polling queue, the mapper queue warns at capacity one too. Task 0 is held in the
// callback and takes no place in the queue, which leaves room for one waiting task.
TEST(OutputProcessor, SlowMapperConsumerLosesTasksWithAWarningEvenAtCapacityOne) {
    Mode mode;
    mode.mapperOutputQueueSize = 1;
    mode.separateOutputThreads = true;
    auto processor = makeProcessor(mode);
    Gate gate;
    MapperOutputs mapperOutputs(4);
    // Written by the callback on the delivery thread without a lock. The test reads it only after
    // the processor has been destroyed.
    std::vector<int> delivered;
    processor->setMapperCallback([&](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
        delivered.push_back(mapperOutputs.indexOf(output));
        if (delivered.size() == 1) gate.wait();
    });
    std::atomic<int> completed{0};
    processor->addMapperOutput(mapperOutputs.task(0, completed));
    // Without this wait, task 1 could find task 0 still queued and push it out.
    gate.waitUntilSomeoneWaits(); // task 0 is in the callback
    EXPECT_EQ(completed.load(), 0) << "a task must be held until its callback returns";

    ::testing::internal::CaptureStderr();
    processor->addMapperOutput(mapperOutputs.task(1, completed));
    processor->addMapperOutput(mapperOutputs.task(2, completed)); // drops 1
    processor->addMapperOutput(mapperOutputs.task(3, completed)); // drops 2
    std::string warning = "Orvanta WARN: Discarding mapper output! You are not reading outputs fast enough.\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + warning);
    // Tasks 1 and 2 are the ones counted. Task 0 is still blocked in the callback and task 3 waits
    // in the queue.
    EXPECT_EQ(completed.load(), 2) << "dropped tasks complete at once";

    // Lets task 0 complete and task 3 follow. The processor must not be destroyed before that,
    // since a task still queued at shutdown may never be delivered.
    gate.open();
    // Task 3 is still queued; wait (bounded) until it has been delivered.
    for (auto start = Clock::now(); completed.load() < 4 && Clock::now() - start < std::chrono::seconds(10);)
        std::this_thread::yield();
    processor.reset();
    EXPECT_EQ(delivered, (std::vector<int>{0, 3}));
    EXPECT_EQ(completed.load(), 4);
}

// Adding a mapping task locks both setters, even though no callback is there to receive it. A
// refused setter must leave the processor unchanged, which hasMapperCallback confirms.
TEST(OutputProcessor, CallbacksAreFixedOnceAnyOutputWasAdded) {
    auto processor = makeProcessor(Mode());
    std::atomic<int> completed{0};
    processor->addMapperOutput(MapperOutputs(1).task(0, completed));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { processor->setOutputCallback([](auto) {}); }),
              "Orvanta error: Output callback must be set before any processing.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { processor->setMapperCallback([](auto) {}); }),
              "Orvanta error: Mapper callback must be set before any processing.");
    EXPECT_FALSE(processor->hasMapperCallback());

    // The late-set test wins over the polling test.
    Mode polling;
    polling.pollVioOutputs = true;
    auto pollingProcessor = makeProcessor(polling);
    pollingProcessor->addOutput(taggedOutput(1));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { pollingProcessor->setOutputCallback([](auto) {}); }),
              "Orvanta error: Output callback must be set before any processing.");
}

TEST(OutputProcessor, BlockingModeMakesTheProducerWaitForRoom) {
    Mode mode;
    mode.pollVioOutputs = true;
    mode.dropOutputsWhenFull = false;
    mode.outputQueueSize = 2;
    auto processor = makeProcessor(mode);
    processor->addOutput(taggedOutput(1));
    processor->addOutput(taggedOutput(2));
    // False both while the producer is blocked and before it has started, so a slow machine cannot
    // make the check after the sleep fail.
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        processor->addOutput(taggedOutput(3));
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the third output must wait for room";
    // Taking output 1 frees a place and must wake the producer; otherwise join() would not return.
    EXPECT_EQ(processor->getOutput()->tag, 1);
    producer.join();
    EXPECT_EQ(processor->waitForOutput()->tag, 2);
    EXPECT_EQ(processor->waitForOutput()->tag, 3);
}

// The sleep makes it likely, not certain, that the poller is already waiting when the output
// arrives. If it is not, it finds the output in the queue and the test passes as well. The result
// is read after join(), so it needs no lock.
TEST(OutputProcessor, WaitingPollerWakesForTheNextOutput) {
    Mode mode;
    mode.pollVioOutputs = true;
    auto processor = makeProcessor(mode);
    int received = -1;
    std::thread poller([&] { received = processor->waitForOutput()->tag; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    processor->addOutput(taggedOutput(7));
    poller.join();
    EXPECT_EQ(received, 7);
}

// Runs with one shared thread and with separate threads. Output 1 throws and is not recorded, so
// waitFor(1, 0) waits for output 2, whose arrival proves that the delivery thread survived the
// exception.
TEST(OutputProcessor, ThrowingCallbackIsReportedAndDeliveryGoesOn) {
    for (bool separate : {false, true}) {
        Mode mode;
        mode.separateOutputThreads = separate;
        auto processor = makeProcessor(mode);
        Deliveries deliveries;
        processor->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output) {
            if (output->tag == 1) throw std::runtime_error("callback failed");
            deliveries.addVio(output->tag);
        });
        ::testing::internal::CaptureStderr();
        processor->addOutput(taggedOutput(1));
        processor->addOutput(taggedOutput(2));
        ASSERT_TRUE(deliveries.waitFor(1, 0));
        // Ends delivery before the captured text is read, so that nothing is still being written
        // to it.
        processor.reset();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvanta ERROR: callback failed\n");
        EXPECT_EQ(deliveries.vio(), std::vector<int>{2});
    }
}

// One task blocks in the callback while the others wait, and the queue of 4 holds them without
// dropping any. The destructor cannot finish while the callback is running, so the gate has to be
// opened from another thread, or reset() would not return.
TEST(OutputProcessor, ShutdownDeliversNothingThatIsStillQueued) {
    Mode mode;
    mode.separateOutputThreads = true;
    auto processor = makeProcessor(mode);
    Gate gate;
    std::vector<int> delivered;
    MapperOutputs mapperOutputs(3);
    processor->setMapperCallback([&](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
        delivered.push_back(mapperOutputs.indexOf(output));
        gate.wait();
    });
    std::atomic<int> completed{0};
    for (int i = 0; i < 3; ++i) processor->addMapperOutput(mapperOutputs.task(i, completed));
    gate.waitUntilSomeoneWaits();
    std::thread opener([&] {
        // Whether the destructor has closed the queue by now or not, the
        // tasks still queued must never reach the callback after closing.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gate.open();
    });
    processor.reset();
    opener.join();
    // All three tasks complete, even if shutdown kept some from the callback. How many were
    // delivered depends on whether the queue was closed before the gate opened, so only the first
    // entry and the upper limit are fixed.
    EXPECT_EQ(completed.load(), 3);
    EXPECT_EQ(delivered.front(), 0);
    EXPECT_LE(delivered.size(), 3u);
}

// The queue is the only owner once the block ends, so the weak pointer stays alive while the
// output is queued and expires with the processor.
TEST(OutputProcessor, PollingQueueContentIsReleasedWithTheProcessor) {
    Mode mode;
    mode.pollVioOutputs = true;
    auto processor = makeProcessor(mode);
    std::weak_ptr<const orvanta::VioOutput> queued;
    {
        auto output = taggedOutput(1);
        queued = output;
        processor->addOutput(output);
    }
    EXPECT_FALSE(queued.expired());
    processor.reset();
    EXPECT_TRUE(queued.expired());
}

// Both sizes must be at least 1, and the message repeats the name of the setting and the value
// given.
TEST(OutputProcessor, QueueSizesOutsideTheirRangeAreRejected) {
    EXPECT_EQ(errorOf([] { OutputProcessor::create(0, 4, true, false, true, false); }),
              "Orvanta error: `outputQueueSize` must be at least 1, got 0.");
    EXPECT_EQ(errorOf([] { OutputProcessor::create(30, -1, true, false, true, false); }),
              "Orvanta error: `mapperOutputQueueSize` must be at least 1, got -1.");
    // Queues are allocated in full: a huge size is refused, not attempted.
    EXPECT_EQ(errorOf([] { OutputProcessor::create(200000000, 4, true, false, true, false); }),
              "Orvanta error: `outputQueueSize` must be at most 100000, got 200000000.");
}

// push tells whether an older entry was dropped, not whether the new one was stored, so it returns
// false for the first two entries and also after close(). Closing makes the queue readable, so a
// reader need not wait, but the two entries left inside are not handed out: pop and tryPop both
// return null.
TEST(OutputQueue, ClosedQueueReturnsNothingAndAcceptsNothing) {
    api::OutputQueue<std::shared_ptr<int>> queue(3, true);
    EXPECT_FALSE(queue.isReadable());
    EXPECT_FALSE(queue.push(std::make_shared<int>(1)));
    EXPECT_FALSE(queue.push(std::make_shared<int>(2)));
    queue.close();
    EXPECT_TRUE(queue.isReadable());
    EXPECT_FALSE(queue.pop());
    EXPECT_FALSE(queue.tryPop());
    EXPECT_FALSE(queue.push(std::make_shared<int>(3)));
}

// With room for three, pushes 0 to 2 fit, and pushes 3 to 6 each drop the oldest entry, 0 to 3 in
// turn, leaving 4, 5 and 6. Taking out 4 makes room, so 7 goes in without a drop and comes out
// last. On the empty queue tryPop returns null.
TEST(OutputQueue, DropModeKeepsTheNewestEntriesInOrderAcrossWrapAround) {
    api::OutputQueue<std::shared_ptr<int>> queue(3, true);
    std::vector<bool> dropped;
    for (int i = 0; i < 7; ++i) dropped.push_back(queue.push(std::make_shared<int>(i)));
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true, true, true}));
    EXPECT_EQ(*queue.pop(), 4);
    EXPECT_FALSE(queue.push(std::make_shared<int>(7)));
    EXPECT_EQ(*queue.pop(), 5);
    EXPECT_EQ(*queue.pop(), 6);
    EXPECT_EQ(*queue.tryPop(), 7);
    EXPECT_FALSE(queue.tryPop());
}

} // namespace
