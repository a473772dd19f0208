#ifndef ORVANTA_UTIL_CONTAINERS_FIXED_RING_H
#define ORVANTA_UTIL_CONTAINERS_FIXED_RING_H

// A window of the most recent values: pushing onto a full ring overwrites
// the oldest. Storage is allocated once, at construction.

#include <cstddef>
#include <vector>

namespace util {

template <class T>
class FixedRing {
public:
    // capacity must be positive (checked by the owner, which knows the setting's name).
    explicit FixedRing(std::size_t capacity) : storage(capacity) {}

    void push(const T &value) {
        storage[writeIndex] = value;
        writeIndex = (writeIndex + 1) % storage.size();
        if (count < storage.size()) ++count;
    }

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::size_t capacity() const { return storage.size(); }

    // i = 0 is the oldest stored value.
    const T &fromOldest(std::size_t i) const {
        return storage[(writeIndex + storage.size() - count + i) % storage.size()];
    }
    const T &newest() const { return fromOldest(count - 1); }
    void clear() { writeIndex = count = 0; }

private:
    std::vector<T> storage;
    std::size_t writeIndex = 0;
    std::size_t count = 0;
};

} // namespace util

#endif
