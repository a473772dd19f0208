/*
 * An open-addressing hash table with linear probing, where a slot is occupied when its stamp
 * equals the map's, so clearing only advances the stamp. Lookup, insertion and rehashing share one
 * probe that stops at the key or at the first free slot.
 */
#include "util/containers/stamped_index_map.h"

namespace util {
namespace {

constexpr std::size_t INITIAL_CAPACITY = 64;

std::size_t mix(std::int64_t key) {
    // splitmix64 finaliser: neighbouring indices land far apart.
    std::uint64_t z = std::uint64_t(key) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return std::size_t(z ^ (z >> 31));
}

} // namespace

void StampedIndexMap::clear() {
    count = 0;
    if (++stamp == 0) {
        // After 2³² clears old stamps could look current again.
        for (Slot &slot : slots) slot.stamp = 0;
        stamp = 1;
    }
}

std::size_t StampedIndexMap::find(std::int64_t key) const {
    // The mask needs a power-of-two size, which 64 and doubling ensure. The probe ends because at
    // least half the slots are free.
    const std::size_t mask = slots.size() - 1;
    std::size_t i = mix(key) & mask;
    while (slots[i].stamp == stamp && slots[i].key != key) i = (i + 1) & mask;
    return i;
}

void StampedIndexMap::growIfFull() {
    // At most half full, so that probe runs stay short.
    if (2 * (count + 1) <= slots.size()) return;
    std::vector<Slot> old;
    old.swap(slots);
    slots.assign(old.empty() ? INITIAL_CAPACITY : 2 * old.size(), Slot());
    const std::uint32_t oldStamp = stamp;
    stamp = 1;
    for (const Slot &slot : old) {
        // Entries from before the last clear are dropped here.
        if (slot.stamp != oldStamp) continue;
        Slot &target = slots[find(slot.key)];
        target = slot;
        target.stamp = stamp;
    }
}

// The reference points into the table: an insertion that grows it leaves the reference dangling.
std::uint64_t &StampedIndexMap::operator[](std::int64_t key) {
    if (!slots.empty()) {
        Slot &slot = slots[find(key)];
        if (slot.stamp == stamp) return slot.value;
    }
    // Growing moves the slots, so the key is probed again below.
    growIfFull();
    Slot &slot = slots[find(key)];
    slot = {key, stamp, 0};
    ++count;
    return slot.value;
}

bool StampedIndexMap::insert(std::int64_t key) {
    const std::size_t before = count;
    (*this)[key];
    return count != before;
}

bool StampedIndexMap::contains(std::int64_t key) const { return !slots.empty() && slots[find(key)].stamp == stamp; }

} // namespace util
