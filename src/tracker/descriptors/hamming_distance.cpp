#include "tracker/descriptors/hamming_distance.h"

#include <cstring>

namespace tracker {
namespace {

using CountFunction = std::uint32_t (*)(const std::uint8_t *, const std::uint8_t *, std::size_t);

inline std::uint64_t load(const std::uint8_t *p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

std::uint32_t countPortable(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t x = load(a + 8 * i) ^ load(b + 8 * i);
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        count += static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
    }
    return count;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("popcnt"))) std::uint32_t countWithInstruction(const std::uint8_t *a, const std::uint8_t *b,
                                                                     std::size_t words) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words; ++i)
        count += static_cast<std::uint32_t>(__builtin_popcountll(load(a + 8 * i) ^ load(b + 8 * i)));
    return count;
}

CountFunction chooseCount() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") ? countWithInstruction : countPortable;
}
#else
CountFunction chooseCount() { return countPortable; }
#endif

} // namespace

std::uint32_t hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    static const CountFunction count = chooseCount();
    return count(a, b, words);
}

} // namespace tracker
