/*
 * Counts differing bits by XORing two descriptors eight bytes at a time and summing the set bits.
 * The portable loop uses plain arithmetic; GNU-style x86 builds add a second loop built on a
 * processor instruction. Each public function picks its loop on its first call and keeps the
 * choice in a local static, so later calls skip the processor check.
 */
#include "tracker/descriptors/hamming_distance.h"

#include <cstring>

namespace tracker {
namespace {

using CountFunction = std::uint32_t (*)(const std::uint8_t *, const std::uint8_t *, std::size_t);
using BatchFunction = void (*)(const std::uint8_t *, const std::uint8_t *const *, std::size_t, std::size_t, float *);

// Copying through memcpy allows an address of any alignment, where a cast pointer would break
// alignment and aliasing rules.
inline std::uint64_t load(const std::uint8_t *p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

std::uint32_t countPortable(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t x = load(a + 8 * i) ^ load(b + 8 * i);
        // Sums bits in parallel in fields of 2, 4, then 8 bits. A low byte of 0xff becomes 0xaa,
        // then 0x44, then 0x08, which is 8 set bits. The multiplication adds all eight bytes into
        // the top one; the largest sum, 64, fits there.
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        count += static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
    }
    return count;
}

void batchPortable(const std::uint8_t *a, const std::uint8_t *const *others, std::size_t count, std::size_t words,
                   float *out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(countPortable(a, others[i], words));
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// May run only after hasPopcount() returned true, since other processors lack the instruction.
__attribute__((target("popcnt"))) std::uint32_t countWithInstruction(const std::uint8_t *a, const std::uint8_t *b,
                                                                     std::size_t words) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words; ++i)
        count += static_cast<std::uint32_t>(__builtin_popcountll(load(a + 8 * i) ^ load(b + 8 * i)));
    return count;
}

// Sharing the target of countWithInstruction lets the compiler inline that call into this loop.
__attribute__((target("popcnt"))) void batchWithInstruction(const std::uint8_t *a, const std::uint8_t *const *others,
                                                            std::size_t count, std::size_t words, float *out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(countWithInstruction(a, others[i], words));
}

bool hasPopcount() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}

CountFunction chooseCount() { return hasPopcount() ? countWithInstruction : countPortable; }
BatchFunction chooseBatch() { return hasPopcount() ? batchWithInstruction : batchPortable; }
#else
CountFunction chooseCount() { return countPortable; }
BatchFunction chooseBatch() { return batchPortable; }
#endif

} // namespace

std::uint32_t hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    static const CountFunction count = chooseCount();
    return count(a, b, words);
}

void hammingDistances(const std::uint8_t *a, const std::uint8_t *const *others, std::size_t count, std::size_t words,
                      float *out) {
    static const BatchFunction batch = chooseBatch();
    batch(a, others, count, words, out);
}

} // namespace tracker
