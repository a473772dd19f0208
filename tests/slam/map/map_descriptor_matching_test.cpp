// Map-point matching by descriptors, read through the real map.

#include "slam/map/map.h"

#include "parameters/parameters.h"
#include "tracker/descriptors/descriptors.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// The range is half open and bit i lands in byte i / 8, so from == to gives all zeros. Two masks
// differ in the bits that only one of them holds: (0, 51) against (0, 0) is 51 bits.
std::array<std::uint8_t, 32> bitsFromTo(int from, int to) {
    std::array<std::uint8_t, 32> d{};
    for (int i = from; i < to; ++i) d[std::size_t(i / 8)] |= std::uint8_t(1 << (i % 8));
    return d;
}

TEST(MapDescriptorMatching, MatchesPointsOfTheMapWithinTheThreshold) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    const std::vector<std::pair<int, std::vector<std::array<std::uint8_t, 32>>>> points = {
        {10, {bitsFromTo(0, 0)}},
        {11, {bitsFromTo(128, 256)}},
        {12, {}},
        {20, {bitsFromTo(0, 51)}}, // 51 bits from point 10
        {21, {bitsFromTo(180, 256), bitsFromTo(0, 256)}}, // 52 bits from point 11
    };
    for (const auto &[id, descriptors] : points) {
        map->addMapPoint(id);
        // Ids below 20 are observed by key frame 1. The first expected result holds 10 to 20 but
        // not the equally close 20 to 10.
        map->addObservation(id < 20 ? 1 : 2, id);
        for (const auto &d : descriptors)
            map->addDescriptorObservation(id, slam::DescriptorObservationBase{}, d.data(), 32);
    }

    auto kind = slam::Descriptors::build(odometry::Parameters());
    std::vector<cv::DMatch> matches;
    // Threshold 0.2 * 256 = 51.2 bits: 51 passes, 52 does not.
    kind->utils().matchMapPoints(*map, 1, {10, 11, 20, 21}, matches, 0.2f);
    // Point 21 counts by its nearer descriptor: 52 bits from point 11, where its other one is 128
    // away.
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 10);
    EXPECT_EQ(matches[0].trainIdx, 20);
    EXPECT_FLOAT_EQ(matches[0].distance, 51.0f);

    kind->utils().matchMapPoints(*map, 1, {10, 11}, matches, 1.0f);
    // The vector is reused, so 2 also means the earlier match is gone.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].trainIdx, 11);
    EXPECT_EQ(matches[1].trainIdx, 10);
}

} // namespace
