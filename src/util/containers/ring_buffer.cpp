/*
 * Stores each value in a vector used as a ring and derives a rate from the newest and oldest
 * entries.
 */
#include "util/containers/ring_buffer.h"

#include "util/base/error.h"

namespace util {

RingBuffer::RingBuffer(std::uint64_t capacity) {
    ORVANTA_ASSERT(capacity > 0, 61);
    values.assign(capacity, 0.0);
}

void RingBuffer::push(double value) {
    values[writeIndex] = value;
    writeIndex = (writeIndex + 1) % values.size();
    if (count < values.size()) ++count;
}

float RingBuffer::rate() const {
    if (count < 2) return 0;
    const std::uint64_t capacity = values.size();
    const double newest = values[writeIndex == 0 ? capacity - 1 : writeIndex - 1];
    // Before the ring is full, slot 0 still holds the first value; afterwards the oldest is the
    // next to be overwritten.
    const double oldest = count < capacity ? values[0] : values[writeIndex];
    const double span = newest - oldest;
    if (!(span > 0)) return 0;
    return static_cast<float>(double(count - 1) / span);
}

} // namespace util
