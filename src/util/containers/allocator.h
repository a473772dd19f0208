#ifndef ORVANTA_UTIL_CONTAINERS_ALLOCATOR_H
#define ORVANTA_UTIL_CONTAINERS_ALLOCATOR_H

// A named pool of reusable objects handed out as shared pointers. The pool
// keeps one reference to every object it made, so an object is free exactly
// when the pool holds the only reference; a caller gives an object back by
// dropping its last pointer, on any thread. Reused objects are not reset.
//
// Acquisitions on one pool must be serialised by its owner (there is no lock).

#include "util/base/error.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {

template <class T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    Allocator(Factory factory, const std::string &name, std::size_t initialCount)
        : factory(std::move(factory)), name(name) {
        ORVANTA_ASSERT(this->factory, 54);
        pool.reserve(initialCount);
        while (pool.size() < initialCount) append();
    }

    explicit Allocator(const std::string &name) : Allocator([] { return std::make_unique<T>(); }, name, 0) {}

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // Adds up to growStep objects; false when the pool is already at its maximum.
    bool grow() {
        std::size_t size = pool.size();
        if (size >= maxCapacity) return false;
        std::size_t target = std::min<std::size_t>(size + growStep, maxCapacity);
        pool.reserve(target);
        while (pool.size() < target) append();
        return true;
    }

    // A free object, growing the pool when none is free. Throws when every
    // object is held and the pool cannot grow.
    std::shared_ptr<T> acquire() {
        std::shared_ptr<T> object = tryAcquire();
        if (!object) throwError("Allocator `%s` reached max capacity: %zu.", name.c_str(), std::size_t(maxCapacity));
        return object;
    }

    // As acquire, but an empty pointer instead of the capacity error.
    std::shared_ptr<T> tryAcquire() {
        if (pool.empty() && !grow()) return nullptr;
        while (true) {
            std::size_t size = pool.size();
            for (std::size_t i = 0; i < size; ++i) {
                nextIndex = (nextIndex + 1) % size;
                const std::shared_ptr<T> &entry = pool[nextIndex];
                if (entry && entry.use_count() == 1) {
                    // use_count() is a relaxed load. The holder that dropped
                    // the object released it with an acq_rel decrement; this
                    // fence pairs with that decrement so the holder's last
                    // writes to the object happen before our new owner's
                    // reads and writes.
                    std::atomic_thread_fence(std::memory_order_acquire);
                    return entry;
                }
            }
            if (!grow()) return nullptr;
        }
    }

    // Number of objects made so far (free or in use).
    std::size_t size() const { return pool.size(); }

    const std::string &poolName() const { return name; }

private:
    void append() { pool.emplace_back(std::shared_ptr<T>(factory())); }

    Factory factory;
    std::vector<std::shared_ptr<T>> pool;
    std::uint64_t nextIndex = 0;
    std::string name;
    std::uint64_t growStep = 5;
    std::uint64_t maxCapacity = 100;
};

} // namespace util

#endif
