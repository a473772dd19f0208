#ifndef ORVANTA_TRACKER_DESCRIPTOR_FEATURES_H
#define ORVANTA_TRACKER_DESCRIPTOR_FEATURES_H

// Key points with binary descriptors that frames carry when their features
// come described rather than as images to track.

#include <array>
#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
    float x = 0.0f;
    float y = 0.0f;
    std::array<std::uint8_t, 32> descriptor{};
    std::int32_t octave = 0;
    float angle = 0.0f;
};

} // namespace tracker

namespace odometry {

struct FreakDescriptorFeature {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    float response = 0.0f;
    float scale = -1.0f;
    float angle = -1.0f; // -1 in records read from a feature folder
};

} // namespace odometry

#endif
