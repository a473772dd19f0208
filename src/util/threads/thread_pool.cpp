#include "util/threads/thread_pool.h"

#include "util/base/error.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

Future::State::~State() = default;
Processor::~Processor() = default;

void Future::wait() const {
    if (state) state->wait();
}

namespace {

class StateImpl : public Future::State {
public:
    StateImpl() : future(promise.get_future().share()) {}

    void wait() override { future.wait(); }

    // Called exactly once per task: after it ran, or when it was dropped.
    void fulfil() { promise.set_value(); }

private:
    std::promise<void> promise;
    std::shared_future<void> future;
};

struct Task {
    std::shared_ptr<StateImpl> completion;
    std::function<void()> function;
};

// Runs one task; nothing it throws may end the worker thread.
void runTask(Task &task) {
    try {
        task.function();
    } catch (const std::exception &e) {
        printError(e.what());
    } catch (...) {
        printError("unknown exception in a worker task");
    }
    // Release what the task holds before its waiters wake up.
    task.function = nullptr;
    task.completion->fulfil();
}

class TaskQueue {
public:
    void push(Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }
        taskAvailable.notify_one();
    }

    // The worker loop. Returns true when it ran at least one task. A set stop
    // flag wins over queued tasks.
    bool work(bool keepGoing, bool block) {
        bool ranAny = false;
        std::unique_lock<std::mutex> lock(mutex);
        do {
            if (block) taskAvailable.wait(lock, [this] { return stop || !tasks.empty(); });
            if (stop || tasks.empty()) break;
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            runTask(task);
            ranAny = true;
            lock.lock();
        } while (keepGoing);
        return ranAny;
    }

    void requestStop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        taskAvailable.notify_all();
    }

    // Called once no worker runs any more: releases the tasks that never ran
    // and wakes whoever waits on them.
    void dropQueued() {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dropped.swap(tasks);
        }
        for (Task &task : dropped) {
            task.function = nullptr;
            task.completion->fulfil();
        }
    }

private:
    std::deque<Task> tasks;
    std::mutex mutex;
    std::condition_variable taskAvailable;
    bool stop = false;
};

class ThreadPool : public Processor {
public:
    ThreadPool() : queue(std::make_unique<TaskQueue>()) {}

    ~ThreadPool() override {
        queue->requestStop();
        for (std::thread &thread : threads) thread.join();
        queue->dropQueued();
    }

    Future enqueue(const std::function<void()> &function) override {
        auto completion = std::make_shared<StateImpl>();
        Future handle(completion);
        queue->push(Task{std::move(completion), function});
        return handle;
    }

    void start(int threadCount) {
        for (int i = 0; i < threadCount; ++i) {
            TaskQueue *tasks = queue.get();
            threads.emplace_back([tasks] { tasks->work(true, true); });
        }
    }

private:
    std::vector<std::thread> threads;
    std::unique_ptr<TaskQueue> queue;
};

} // namespace

std::unique_ptr<Processor> createThreadPool(int threadCount) {
    auto pool = std::make_unique<ThreadPool>();
    // A thread that cannot start throws; the pool's destructor then stops
    // and joins those already running.
    pool->start(threadCount);
    return pool;
}

} // namespace util
