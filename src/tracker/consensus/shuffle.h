#ifndef ORVANTA_TRACKER_CONSENSUS_SHUFFLE_H
#define ORVANTA_TRACKER_CONSENSUS_SHUFFLE_H

// The one shuffle rule of the trackers: Fisher-Yates from the last element
// down to the second, element i swapping with element r mod (i + 1), r the
// engine's next 32-bit output. Equal seeds and inputs give equal orders; a
// range of n elements draws n - 1 values.

#include <cstdint>
#include <iterator>
#include <random>
#include <utility>

namespace tracker {

template <class Iterator>
void shuffleRange(Iterator first, Iterator last, std::mt19937 &engine) {
    const auto n = std::distance(first, last);
    for (auto i = n - 1; i >= 1; --i) {
        const std::uint32_t r = static_cast<std::uint32_t>(engine());
        using std::swap;
        swap(first[i], first[r % static_cast<std::uint32_t>(i + 1)]);
    }
}

} // namespace tracker

#endif
