#ifndef ORVANTA_ODOMETRY_SENSORS_SAMPLE_RING_H
#define ORVANTA_ODOMETRY_SENSORS_SAMPLE_RING_H

// A first-in first-out queue on one growing ring of storage: once it has
// grown to the largest length it ever holds, pushing and popping no longer
// allocate (unlike std::deque, which allocates a block every few hundred
// elements for ever).

#include <cstddef>
#include <vector>

namespace odometry {

template <class T>
class SampleRing {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    void clear() {
        head = 0;
        count = 0;
    }

    void push(const T &value) {
        if (count == storage.size()) grow();
        storage[(head + count) % storage.size()] = value;
        ++count;
    }

    // The oldest element, removed; only when not empty.
    T pop() {
        const T value = storage[head];
        head = (head + 1) % storage.size();
        --count;
        return value;
    }

    const T &front() const { return storage[head]; }

private:
    void grow() {
        std::vector<T> larger;
        larger.reserve(storage.empty() ? 8 : 2 * storage.size());
        for (std::size_t i = 0; i < count; ++i) larger.push_back(storage[(head + i) % storage.size()]);
        larger.resize(larger.capacity(), larger.empty() ? T() : larger.front());
        storage.swap(larger);
        head = 0;
    }

    std::vector<T> storage;
    std::size_t head = 0;
    std::size_t count = 0;
};

} // namespace odometry

#endif
