#ifndef ORVANTA_UTIL_THREADS_THREAD_POOL_H
#define ORVANTA_UTIL_THREADS_THREAD_POOL_H

// A small pool of worker threads that runs queued tasks in arrival order.
// With one worker, tasks run strictly one after another in queue order.

#include <functional>
#include <memory>
#include <utility>

namespace util {

// Completion handle of one queued task. Copies share one state.
class Future {
public:
    class State {
    public:
        virtual ~State();
        virtual void wait() = 0;
    };

    Future() = default;
    explicit Future(std::shared_ptr<State> state) : state(std::move(state)) {}

    // Blocks until the task's function has returned, or until the pool that
    // held the task dropped it unrun at its destruction. Returns at once for
    // a handle that refers to no task. Rethrows nothing.
    void wait() const;

    bool valid() const { return state != nullptr; }

private:
    std::shared_ptr<State> state;
};

class Processor {
public:
    virtual ~Processor();
    // Queues a copy of the function and returns at once; the function never
    // runs on the caller's thread. An exception escaping the function is
    // printed as an error line and the worker goes on with the next task.
    virtual Future enqueue(const std::function<void()> &function) = 0;
};

// Starts threadCount workers (none when threadCount <= 0: queued tasks then
// never run). Destroying the pool lets running tasks finish, drops the queued
// ones (their handles' wait returns) and joins the workers.
std::unique_ptr<Processor> createThreadPool(int threadCount);

} // namespace util

#endif
