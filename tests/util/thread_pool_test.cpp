/*
 * Pins down how a thread pool and its handles behave: order of execution, waiting, discarded
 * handles, nested tasks, destruction and exceptions. Many tests use a single worker, since its
 * queue order makes the outcome predictable. Where a task must be caught while running, a gate
 * holds it until the test thread lets go. Several tests would hang rather than fail if a wait were
 * never released.
 */
#include "util/threads/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Lets a test hold a task inside its function until the test opens it.
class PoolGate {
public:
    // May be called once per gate, as a second set_value throws. Once open, the gate stays open
    // for later callers of pass().
    void open() { opened.set_value(); }
    void pass() const { gate.wait(); }

private:
    std::promise<void> opened;
    // Initialised from the promise above, so it must stay declared after it.
    std::shared_future<void> gate = opened.get_future().share();
};

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrderOneAtATime) {
    auto pool = util::createThreadPool(1);
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    util::Future last;
    for (int i = 0; i < 200; ++i) {
        last = pool->enqueue([&, i] {
            // The counter rises on entry and falls on exit, so two overlapping tasks would push
            // the maximum to 2. The vector needs no lock only because a single worker writes to
            // it.
            int now = ++running;
            if (now > maxRunning) maxRunning = now;
            order.push_back(i);
            --running;
        });
    }
    // With one worker and queue order, the last task ending means that all earlier ones have
    // ended.
    last.wait();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST(ThreadPool, WaitReturnsOnlyAfterTheFunctionReturned) {
    auto pool = util::createThreadPool(1);
    PoolGate gate;
    std::atomic<bool> returned{false};
    util::Future blocked = pool->enqueue([&] {
        gate.pass();
        returned = true;
    });
    std::atomic<bool> waitDone{false};
    std::thread waiter([&] {
        blocked.wait();
        waitDone = true;
        EXPECT_TRUE(returned.load());
    });
    std::this_thread::yield();
    // True whether or not the waiter has started yet, since the gate is still closed and the task
    // cannot have returned.
    EXPECT_FALSE(waitDone.load());
    gate.open();
    waiter.join();
    EXPECT_TRUE(returned.load());
    // Waiting again on a finished task returns at once.
    blocked.wait();
    util::Future copy = blocked;
    copy.wait();
}

TEST(ThreadPool, EmptyHandleWaitReturnsAtOnce) {
    util::Future none;
    EXPECT_FALSE(none.valid());
    none.wait();
}

TEST(ThreadPool, DiscardedHandleDoesNotCancelTheTask) {
    auto pool = util::createThreadPool(1);
    std::atomic<bool> ran{false};
    pool->enqueue([&] { ran = true; });
    // This task sits behind the first one on the only worker, so waiting for it also proves that
    // the discarded one had its turn.
    pool->enqueue([] {}).wait();
    EXPECT_TRUE(ran.load());
}

TEST(ThreadPool, SeveralWorkersRunAllTasks) {
    auto pool = util::createThreadPool(4);
    std::atomic<int> sum{0};
    std::vector<util::Future> handles;
    for (int i = 1; i <= 100; ++i) handles.push_back(pool->enqueue([&sum, i] { sum += i; }));
    for (const auto &handle : handles) handle.wait();
    // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050. The sum is atomic because four workers may add at
    // the same time.
    EXPECT_EQ(sum.load(), 5050);
}

TEST(ThreadPool, TasksCanQueueTasks) {
    auto pool = util::createThreadPool(1);
    std::promise<util::Future> inner;
    std::atomic<bool> innerRan{false};
    // The task hands the inner handle out through a promise instead of waiting for it: the only
    // worker is busy with the outer task, so an inner wait would never end.
    pool->enqueue([&] { inner.set_value(pool->enqueue([&] { innerRan = true; })); });
    inner.get_future().get().wait();
    EXPECT_TRUE(innerRan.load());
}

// A pool without workers never runs its tasks; destroying it drops them and
// releases whoever waits on them.
TEST(ThreadPool, PoolWithoutWorkersDropsTasksAndReleasesWaiters) {
    for (int threadCount : {0, -3}) {
        auto pool = util::createThreadPool(threadCount);
        std::atomic<int> ran{0};
        auto captured = std::make_shared<int>(0);
        std::vector<util::Future> handles;
        for (int i = 0; i < 3; ++i) handles.push_back(pool->enqueue([&ran, captured] { ++ran; }));
        std::thread waiter([&] {
            for (const auto &handle : handles) handle.wait();
        });
        // The handles are still alive here, so the use count of 1 checked below shows that they do
        // not keep the dropped functions, and their captures, alive.
        pool.reset();
        waiter.join();
        EXPECT_EQ(ran.load(), 0);
        EXPECT_EQ(captured.use_count(), 1) << "dropped tasks are destroyed";
    }
}

// The running task finishes and every waiter returns once the pool is gone.
// (That a raised stop flag wins over queued tasks is shown deterministically
// by the pool without workers.)
TEST(ThreadPool, DestroyingWithQueuedTasksFinishesRunningOneAndReleasesWaiters) {
    auto pool = util::createThreadPool(1);
    PoolGate gate;
    std::promise<void> started;
    std::atomic<bool> firstFinished{false};
    util::Future first = pool->enqueue([&] {
        started.set_value();
        gate.pass();
        firstFinished = true;
    });
    // Makes sure the first task has left the queue and is running, so the five tasks added next
    // have to queue behind it.
    started.get_future().wait();
    std::mutex ranMutex;
    std::vector<int> ran;
    std::vector<util::Future> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(pool->enqueue([&, i] {
            std::lock_guard<std::mutex> lock(ranMutex);
            ran.push_back(i);
        }));
    }
    std::thread waiter([&] {
        for (const auto &handle : queued) handle.wait();
    });
    // Destroyed from a separate thread, because the pool waits for the running task and that task
    // waits for the gate, which this thread opens further down.
    std::thread destroyer([&] { pool.reset(); });
    // Most often the destructor raises its stop flag before the running task
    // ends; either way nothing below may hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
    destroyer.join();
    waiter.join();
    first.wait();
    EXPECT_TRUE(firstFinished.load());
    // Whatever ran did so in queue order (a prefix of the queue).
    for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], int(i));
}

TEST(ThreadPool, DestroyingRightAfterCreationReturns) {
    // The workers may not have reached their first wait when the pool goes, so a stop signal that
    // could be missed would show up here as a hang.
    for (int i = 0; i < 50; ++i) util::createThreadPool(3).reset();
}

TEST(ThreadPool, ExceptionInTaskIsPrintedAndWorkerGoesOn) {
    auto pool = util::createThreadPool(1);
    // Capturing starts before the first task is queued, and the four waits come before the text is
    // collected, so no message can fall outside the capture.
    testing::internal::CaptureStderr();
    util::Future throwing = pool->enqueue([] { throw std::runtime_error("Orvanta error: task failed"); });
    util::Future foreign = pool->enqueue([] { throw 42; });
    util::Future empty = pool->enqueue(std::function<void()>());
    std::atomic<bool> nextRan{false};
    util::Future next = pool->enqueue([&] { nextRan = true; });
    throwing.wait();
    foreign.wait();
    empty.wait();
    next.wait();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(nextRan.load());
    // One worker makes the order of the messages certain. The first exception's text already
    // carries its own prefix, which must not be printed twice, and the last line comes from
    // calling an empty std::function.
    EXPECT_EQ(errors, "Orvanta ERROR: task failed\n"
                      "Orvanta ERROR: unknown exception in a worker task\n"
                      "Orvanta ERROR: bad_function_call\n");
}

} // namespace
