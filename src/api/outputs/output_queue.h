#ifndef ORVANTA_API_OUTPUTS_OUTPUT_QUEUE_H
#define ORVANTA_API_OUTPUTS_OUTPUT_QUEUE_H

// Fixed-capacity ring of shared pointers between the threads that produce
// session outputs and those that deliver them. When full it either drops its
// oldest entry or makes the producer wait. Once closed it accepts nothing and
// returns nothing; entries still queued are released with the queue.

#include "util/base/error.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

template <class Entry>
class OutputQueue {
public:
    OutputQueue(int capacity, bool dropWhenFull) : dropWhenFull(dropWhenFull) {
        // The ring needs a slot to write into; callers check their settings.
        ORVANTA_ASSERT(capacity >= 1, 301);
        slots.resize(static_cast<std::size_t>(capacity));
    }

    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // True when an older entry was dropped to make room.
    bool push(Entry entry) {
        Entry dropped;
        bool droppedOne = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!dropWhenFull) {
                spaceOrClosed.wait(lock, [this] { return closed || count < capacity(); });
            }
            if (closed) return false;
            if (count == capacity()) {
                // Only in drop mode: the oldest entry sits at the write index.
                readIndex = advance(readIndex);
                droppedOne = true;
            } else {
                ++count;
            }
            dropped = std::exchange(slots[writeIndex], std::move(entry));
            writeIndex = advance(writeIndex);
        }
        entryOrClosed.notify_all();
        // `dropped` is released here, outside the lock: releasing a mapper
        // task runs its completion action, which takes the mapper's lock.
        return droppedOne;
    }

    // Waits for the oldest entry; an empty entry once the queue is closed.
    Entry pop() {
        std::unique_lock<std::mutex> lock(mutex);
        entryOrClosed.wait(lock, [this] { return closed || count > 0; });
        return takeLocked(lock);
    }

    // The oldest entry, or an empty one at once when none is queued.
    Entry tryPop() {
        std::unique_lock<std::mutex> lock(mutex);
        return takeLocked(lock);
    }

    bool isReadable() const {
        std::lock_guard<std::mutex> lock(mutex);
        return closed || count > 0;
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        // Every waiter, producer or consumer, must see the closing.
        entryOrClosed.notify_all();
        spaceOrClosed.notify_all();
    }

    int capacity() const { return static_cast<int>(slots.size()); }

private:
    Entry takeLocked(std::unique_lock<std::mutex> &lock) {
        if (closed || count == 0) return Entry();
        Entry entry = std::move(slots[readIndex]);
        slots[readIndex] = Entry();
        readIndex = advance(readIndex);
        --count;
        lock.unlock();
        spaceOrClosed.notify_all();
        return entry;
    }

    int advance(int index) const { return (index + 1) % capacity(); }

    std::vector<Entry> slots;
    int writeIndex = 0;
    int readIndex = 0;
    int count = 0;
    bool closed = false;
    const bool dropWhenFull;
    mutable std::mutex mutex;
    std::condition_variable entryOrClosed;
    std::condition_variable spaceOrClosed;
};

} // namespace api

#endif
