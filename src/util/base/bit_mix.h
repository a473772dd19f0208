#ifndef ORVANTA_UTIL_BASE_BIT_MIX_H
#define ORVANTA_UTIL_BASE_BIT_MIX_H

#include <cstdint>

namespace util {

// One step of SplitMix64 (the golden-ratio increment, then its finaliser):
// neighbouring inputs land far apart, and every output bit depends on every
// input bit. For hash tables and for random numbers that must be a fixed
// function of their keys.
constexpr std::uint64_t mixBits(std::uint64_t value) {
    std::uint64_t z = value + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace util

#endif
