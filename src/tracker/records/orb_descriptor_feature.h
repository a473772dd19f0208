#ifndef ORVANTA_TRACKER_RECORDS_ORB_DESCRIPTOR_FEATURE_H
#define ORVANTA_TRACKER_RECORDS_ORB_DESCRIPTOR_FEATURE_H

#include <array>
#include <cstdint>

namespace tracker {

// One ORB key point with its descriptor, as frames carry it.
struct OrbDescriptorFeature {
    float x = 0.0f;
    float y = 0.0f;
    std::array<std::uint8_t, 32> descriptor{};
    std::int32_t octave = 0;
    float angle = 0.0f;
};

} // namespace tracker

#endif
