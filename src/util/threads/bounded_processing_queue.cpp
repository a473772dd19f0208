#include "util/threads/bounded_processing_queue.h"

#include "util/threads/thread_name.h"

#include <utility>

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t capacity, const std::string &name) {
    if (capacity == 0) return;
    worker = createThreadPool(1);
    slots.resize(capacity);
    worker->enqueue([name] { setThreadName(name); });
}

BoundedProcessingQueue::~BoundedProcessingQueue() {
    worker.reset();
    slots.clear();
}

void BoundedProcessingQueue::push(std::function<void()> task, bool wait) {
    if (!worker) {
        task();
        return;
    }
    std::unique_lock<std::mutex> guard(lock);
    std::shared_ptr<Future> &slot = slots[nextSlot];
    // The slot's previous task was pushed `capacity` pushes ago: waiting for
    // it keeps at most `capacity` tasks pending or running.
    if (slot) {
        slot->wait();
        *slot = worker->enqueue(task);
    } else {
        slot = std::make_shared<Future>(worker->enqueue(task));
    }
    nextSlot = (nextSlot + 1) % slots.size();
    if (wait) {
        Future handle = *slot;
        guard.unlock();
        handle.wait();
    }
}

} // namespace util
