#ifndef ORVANTA_UTIL_CONTAINERS_STAMPED_INDEX_MAP_H
#define ORVANTA_UTIL_CONTAINERS_STAMPED_INDEX_MAP_H

// Hash map from integer indices to counts for per-frame bookkeeping: emptying
// it takes constant time and keeps its memory, so that a loop that fills and
// empties it every frame stops allocating once it has seen its largest frame.
// (Abseil's and the standard library's containers free or reallocate there.)

#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

class StampedIndexMap {
public:
    void clear();
    // The count of `key`, inserted as 0 when absent.
    std::uint64_t &operator[](std::int64_t key);
    // Inserts `key` with count 0; false when it was present already.
    bool insert(std::int64_t key);
    bool contains(std::int64_t key) const;
    std::size_t size() const { return count; }

private:
    struct Slot {
        std::int64_t key = 0;
        std::uint32_t stamp = 0; // the slot is in use when it equals the map's stamp
        std::uint64_t value = 0;
    };

    // Slot of `key`, or the free slot where it would go.
    std::size_t find(std::int64_t key) const;
    void growIfFull();

    std::vector<Slot> slots;
    std::uint32_t stamp = 1;
    std::size_t count = 0;
};

} // namespace util

#endif
