#ifndef ORVANTA_UTIL_THREADS_BOUNDED_INPUT_QUEUE_H
#define ORVANTA_UTIL_THREADS_BOUNDED_INPUT_QUEUE_H

// Produces items ahead of use into pooled objects: a ring of max(1, capacity)
// objects, each filled by a job on a bounded processing queue. `next` hands
// out the oldest and starts filling a fresh one in its place; since ring and
// queue advance together, the job a hand-out waits for is exactly the one
// that filled the object handed out.

#include "util/containers/allocator.h"
#include "util/threads/bounded_processing_queue.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {

template <class T>
class BoundedInputQueue {
public:
    using Produce = std::function<bool(T &)>;
    using OnFailure = std::function<void(T &)>;

    BoundedInputQueue(std::size_t capacity, const std::string &name, Produce produce,
                      typename Allocator<T>::Factory factory, OnFailure onFailure)
        : produce(std::move(produce)), onFailure(std::move(onFailure)),
          pool(std::move(factory), name, std::max<std::size_t>(capacity, 1)),
          ringLength(std::max<std::size_t>(capacity, 1)), queue(capacity, name) {}

    // Waits for the pending jobs before anything they use goes.
    ~BoundedInputQueue() {
        queue.push([] {}, true);
    }

    std::shared_ptr<T> next() {
        if (slots.empty()) {
            for (std::size_t i = 0; i < ringLength; ++i) {
                slots.push_back(pool.acquire());
                startJob(slots.back());
            }
        }
        std::shared_ptr<T> result = std::move(slots[position]);
        slots[position] = pool.acquire();
        startJob(slots[position]);
        position = (position + 1) % ringLength;
        return result;
    }

private:
    void startJob(const std::shared_ptr<T> &item) {
        T *target = item.get();
        // The ring holds the item until the job has run: the job needs no
        // reference of its own, so a finished frame goes back to the pool as
        // soon as its users drop it.
        queue.push(
            [this, target] {
                // A failed or broken decode never leaves a stale item behind.
                try {
                    if (!produce(*target)) onFailure(*target);
                } catch (...) {
                    onFailure(*target);
                    throw;
                }
            },
            false);
    }

    Produce produce;
    OnFailure onFailure;
    Allocator<T> pool;
    std::size_t ringLength;
    std::vector<std::shared_ptr<T>> slots;
    std::size_t position = 0;
    BoundedProcessingQueue queue; // last: destroyed first
};

} // namespace util

#endif
