#ifndef ORVANTA_RECONSTRUCTION_TEXTURE_ATLAS_LAYOUT_H
#define ORVANTA_RECONSTRUCTION_TEXTURE_ATLAS_LAYOUT_H

// Where things lie in the key-frame atlas: a square grid of n × n equal
// tiles, grown by doubling n at the same pixel size. Slots keep their grid
// position through a growth: the tiles of each generation fill one block of
// c × c tiles (c = n / level), and blocks fill the atlas in Morton order.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>

namespace reconstruction {

struct AtlasGrid {
    // Tiles per side.
    std::int32_t n = 0;
    // 1 at first, doubled at every growth.
    std::int32_t level = 1;
};

// (column, row) of the tile of `slot`.
cv::Point tileOfSlot(std::int32_t slot, const AtlasGrid &grid);

// The pixel of a texture coordinate (origin at the lower-left corner) in an
// image of `size`, clamped into it.
cv::Point2f atlasPixel(const std::array<float, 2> &uv, cv::Size size);

} // namespace reconstruction

#endif
