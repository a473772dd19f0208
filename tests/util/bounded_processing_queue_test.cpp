/*
 * Checks when a push into a task queue returns, on which thread its tasks run and in what order.
 * The blocking case holds the worker inside its first task with a gate, looks at how far the
 * pushing thread got, then opens the gate. A final push that waits serves as the barrier after
 * which the test thread reads the results without a lock.
 */
#include "util/threads/bounded_processing_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using util::BoundedProcessingQueue;

TEST(BoundedProcessingQueue, CapacityZeroRunsOnThePushingThreadBeforeReturning) {
    BoundedProcessingQueue queue(0, "inline");
    for (bool wait : {false, true}) {
        std::thread::id ranOn;
        queue.push([&] { ranOn = std::this_thread::get_id(); }, wait);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

// A gate that blocks tasks until opened, and counts what has run.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex, as are order and worker. It is not set back to false, so tasks that start
    // after release() pass straight through.
    bool open = false;
    std::vector<int> order;
    std::thread::id worker;

    void task(int index) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return open; });
        order.push_back(index);
        worker = std::this_thread::get_id();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::size_t done() {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

// With capacity N, N blocked tasks fit; push N+1 blocks until the first one
// has completed; tasks run in push order on one worker thread.
TEST(BoundedProcessingQueue, FullQueueBlocksThePusherUntilTheOldestTaskCompletes) {
    for (std::size_t capacity : {1u, 4u}) {
        SCOPED_TRACE(capacity);
        Gate gate;
        BoundedProcessingQueue queue(capacity, "bounded");
        for (std::size_t i = 0; i < capacity; ++i) queue.push([&gate, i] { gate.task(int(i)); }, false);
        std::atomic<bool> lastPushReturned{false};
        // A plain variable is enough, because the test thread reads it only after joining the
        // pusher.
        std::size_t doneWhenReturned = 0;
        std::thread pusher([&] {
            queue.push([&gate, capacity] { gate.task(int(capacity)); }, false);
            doneWhenReturned = gate.done();
            lastPushReturned = true;
        });
        // Gives the pusher time to reach the blocking push. If it starts late, the check below
        // still passes, so a slow machine cannot cause a false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(lastPushReturned);
        gate.release();
        pusher.join();
        EXPECT_GE(doneWhenReturned, 1u);
        // Returns once the gated tasks are done, so gate.order and gate.worker can be read without
        // the mutex.
        queue.push([] {}, true);
        std::vector<int> expected;
        for (std::size_t i = 0; i <= capacity; ++i) expected.push_back(int(i));
        EXPECT_EQ(gate.order, expected);
        EXPECT_NE(gate.worker, std::this_thread::get_id());
    }
}

TEST(BoundedProcessingQueue, PushWithWaitReturnsAfterEveryEarlierTaskInOrder) {
    for (std::size_t capacity : {1u, 4u}) {
        BoundedProcessingQueue queue(capacity, "ordered");
        std::vector<int> order; // written by the one worker only
        for (int i = 0; i < 9; ++i) {
            queue.push(
                [&order, i] {
                    // Slows the worker so that nine quick pushes outrun it and fill even the queue
                    // of four.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    order.push_back(i);
                },
                false);
        }
        queue.push([&order] { order.push_back(9); }, true);
        ASSERT_EQ(order.size(), 10u) << capacity;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(order[std::size_t(i)], i);
    }
}

} // namespace
