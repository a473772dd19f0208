#ifndef ORVANTA_UTIL_THREADS_BOUNDED_PROCESSING_QUEUE_H
#define ORVANTA_UTIL_THREADS_BOUNDED_PROCESSING_QUEUE_H

// A named task queue that lets a producer run at most `capacity` tasks ahead
// of their completion: tasks run one at a time, in push order, on one worker
// thread, and a push into a full queue blocks until the oldest task is done.
// Capacity 0 runs every task at once on the pushing thread.

#include "util/threads/thread_pool.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace util {

class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::size_t capacity, const std::string &name);
    // Stops the worker; tasks still queued then are dropped unrun.
    ~BoundedProcessingQueue();

    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    // With `wait`, returns only after this task (and so every task pushed
    // before it) has run.
    void push(std::function<void()> task, bool wait);

    std::size_t capacity() const { return slots.size(); }

private:
    std::mutex lock;
    std::vector<std::shared_ptr<Future>> slots;
    std::size_t nextSlot = 0;
    std::unique_ptr<Processor> worker;
};

} // namespace util

#endif
