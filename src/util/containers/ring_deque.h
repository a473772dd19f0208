#ifndef ORVANTA_UTIL_CONTAINERS_RING_DEQUE_H
#define ORVANTA_UTIL_CONTAINERS_RING_DEQUE_H

// A double-ended queue on a ring of slots, oldest first. Slots are reused:
// once the ring has grown to the working size no operation allocates.

#include <cstddef>
#include <utility>
#include <vector>

namespace util {

template <class T>
class RingDeque {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    T &operator[](std::size_t i) { return slots[(head + i) % slots.size()]; }
    const T &operator[](std::size_t i) const { return slots[(head + i) % slots.size()]; }
    T &front() { return (*this)[0]; }
    T &back() { return (*this)[count - 1]; }

    void pushBack(T item) {
        if (count == slots.size()) grow();
        (*this)[count] = std::move(item);
        ++count;
    }

    void popFront() {
        front() = T();
        head = (head + 1) % slots.size();
        --count;
    }

    void clear() {
        while (!empty()) popFront();
    }

    // Keeps, in order, the items for which keep(item) is true.
    template <class Predicate>
    void retain(Predicate keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!keep((*this)[i])) continue;
            if (kept != i) (*this)[kept] = std::move((*this)[i]);
            ++kept;
        }
        for (std::size_t i = kept; i < count; ++i) (*this)[i] = T();
        count = kept;
    }

private:
    void grow() {
        std::vector<T> larger(slots.empty() ? 8 : 2 * slots.size());
        for (std::size_t i = 0; i < count; ++i) larger[i] = std::move((*this)[i]);
        slots = std::move(larger);
        head = 0;
    }

    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};

} // namespace util

#endif
