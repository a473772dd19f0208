/*
 * Circulates slot indices: push takes a free one, fills that slot and queues it, take hands out
 * the oldest queued, and release frees it for reuse. The messages themselves stay in their slots.
 */
#include "aft/exchange/message_slot_queue.h"

namespace aft {

MessageSlotQueue::MessageSlotQueue(std::size_t length) : slots(length) {
    for (std::size_t i = 0; i < length; ++i) freeSlots.insert(i);
}

bool MessageSlotQueue::canPush() {
    std::lock_guard<std::mutex> lock(freeMutex);
    // True once closed too, so that a caller waiting for room gets out; its push then drops the
    // message.
    return closed || !freeSlots.empty();
}

void MessageSlotQueue::push(const std::function<void(VioToSlamMessage &)> &fill) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(freeMutex);
        if (closed || freeSlots.empty()) return;
        index = *freeSlots.begin();
        freeSlots.erase(freeSlots.begin());
    }
    // The index is in neither the free set nor the pending queue now, so filling needs no lock.
    fill(slots[index]);
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (stopped) return;
        pending.push_back({true, index});
    }
    pendingSignal.notify_one();
}

bool MessageSlotQueue::take(std::size_t &index) {
    std::unique_lock<std::mutex> lock(pendingMutex);
    pendingSignal.wait(lock, [this] { return stopped || !pending.empty(); });
    if (stopped) return false;
    const Pending next = pending.front();
    pending.pop_front();
    if (!next.valid) return false;
    index = next.index;
    return true;
}

void MessageSlotQueue::release(std::size_t index) {
    std::lock_guard<std::mutex> lock(freeMutex);
    freeSlots.insert(index);
}

void MessageSlotQueue::close() {
    {
        std::lock_guard<std::mutex> lock(freeMutex);
        closed = true;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        // Messages not yet taken are discarded; one already taken stays readable in its slot.
        pending.clear();
        stopped = true;
    }
    pendingSignal.notify_all();
}

} // namespace aft
