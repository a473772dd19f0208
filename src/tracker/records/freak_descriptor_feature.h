#ifndef ORVANTA_TRACKER_RECORDS_FREAK_DESCRIPTOR_FEATURE_H
#define ORVANTA_TRACKER_RECORDS_FREAK_DESCRIPTOR_FEATURE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace odometry {

// One FREAK key point with its descriptor, as frames carry it.
struct FreakDescriptorFeature {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    float response = 0.0f;
    float scale = 0.0f;
    // -1 for features that arrived with the input.
    float extra = -1.0f;
};

} // namespace odometry

namespace tracker {

// FREAK key point as a caller hands it over with a frame (`extraDataType` 7).
struct FreakInputFeature {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    float response = 0.0f;
    float unused = 0.0f;
    std::int32_t scale = 0;
};

// What a frame's `extraData` points to when `extraDataType` is 7.
struct FreakInputList {
    const FreakInputFeature *records = nullptr;
    std::size_t count = 0;
};

constexpr std::int32_t FREAK_INPUT_DATA_TYPE = 7;

} // namespace tracker

#endif
