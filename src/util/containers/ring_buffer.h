#ifndef ORVANTA_UTIL_CONTAINERS_RING_BUFFER_H
#define ORVANTA_UTIL_CONTAINERS_RING_BUFFER_H

#include <cstdint>
#include <vector>

namespace util {

// Fixed-capacity ring of recent values, typically timestamps.
class RingBuffer {
public:
    // Capacity of at least one value ("Orvanta error: x:61" otherwise).
    explicit RingBuffer(std::uint64_t capacity);

    void push(double value);

    // Events per second over the values held, for a ring of timestamps: the
    // number of intervals over the time from the oldest to the newest value.
    // 0 with fewer than two values or when time does not advance.
    float rate() const;

private:
    std::vector<double> values;
    std::uint64_t writeIndex = 0;
    std::uint64_t count = 0;
};

} // namespace util

#endif
