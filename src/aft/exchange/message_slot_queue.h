#ifndef ORVANTA_AFT_EXCHANGE_MESSAGE_SLOT_QUEUE_H
#define ORVANTA_AFT_EXCHANGE_MESSAGE_SLOT_QUEUE_H

// A fixed set of message slots passed between one producer and one worker.
// A slot belongs to one party at a time (free set -> producer -> pending ->
// worker -> free set), so no lock is held while it is filled or processed.
// The two mutexes are never held together.

#include "aft/exchange/vio_to_slam_message.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace aft {

class MessageSlotQueue {
public:
    explicit MessageSlotQueue(std::size_t length);

    // True when a push would not have to wait: a slot is free or the queue
    // is closed.
    bool canPush();
    // Fills the smallest free slot and queues it for the worker; once closed
    // the message is dropped without calling `fill`. The caller checked
    // canPush.
    void push(const std::function<void(VioToSlamMessage &)> &fill);
    // The worker's next slot, waiting for one; false once closed.
    bool take(std::size_t &index);
    VioToSlamMessage &slot(std::size_t index) { return slots.at(index); }
    // The worker is done with the slot.
    void release(std::size_t index);
    // No further messages are accepted and the pending ones are dropped.
    void close();

private:
    struct Pending {
        bool valid = true;
        std::size_t index = 0;
    };

    std::vector<VioToSlamMessage> slots;
    std::deque<Pending> pending;
    std::mutex pendingMutex;
    std::condition_variable pendingSignal;
    bool stopped = false;
    std::mutex freeMutex;
    bool closed = false;
    std::set<std::size_t> freeSlots;
};

} // namespace aft

#endif
