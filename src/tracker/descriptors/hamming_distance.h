#ifndef ORVANTA_TRACKER_DESCRIPTORS_HAMMING_DISTANCE_H
#define ORVANTA_TRACKER_DESCRIPTORS_HAMMING_DISTANCE_H

#include <cstddef>
#include <cstdint>

namespace tracker {

// Number of differing bits of two binary descriptors of `words` 64-bit
// words. The descriptors need no particular alignment. Uses the processor's
// population-count instruction when it has one.
std::uint32_t hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words);

// hammingDistance of `a` to each of the `count` descriptors `others`, into
// `out`: one dispatch for the whole set instead of one per pair.
void hammingDistances(const std::uint8_t *a, const std::uint8_t *const *others, std::size_t count, std::size_t words,
                      float *out);

} // namespace tracker

#endif
