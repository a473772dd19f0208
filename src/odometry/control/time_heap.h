#ifndef ORVANTA_ODOMETRY_CONTROL_TIME_HEAP_H
#define ORVANTA_ODOMETRY_CONTROL_TIME_HEAP_H

// A binary min-heap of records ordered by their `time` member, earliest on
// top. Its storage is kept when records leave, so that a heap that reached
// its working size no longer allocates.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace odometry {

template <class T>
class TimeHeap {
public:
    bool empty() const { return items.empty(); }
    std::size_t size() const { return items.size(); }
    const T &top() const { return items.front(); }

    void push(const T &item) {
        items.push_back(item);
        std::push_heap(items.begin(), items.end(), later);
    }

    void pop() {
        std::pop_heap(items.begin(), items.end(), later);
        items.pop_back();
    }

    void clear() { items.clear(); }
    void reserve(std::size_t n) { items.reserve(n); }

private:
    static bool later(const T &a, const T &b) { return a.time > b.time; }
    std::vector<T> items;
};

} // namespace odometry

#endif
