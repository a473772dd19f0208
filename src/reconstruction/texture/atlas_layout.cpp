/*
 * Finds where a slot's tile lies in the grid and which pixel a texture coordinate names, turning
 * the lower-left origin into image rows counted from the top.
 */
#include "reconstruction/texture/atlas_layout.h"

#include <algorithm>

namespace reconstruction {

cv::Point tileOfSlot(std::int32_t slot, const AtlasGrid &grid) {
    const std::int64_t c = grid.n / grid.level;
    const std::int64_t perBlock = c * c;
    // With n = 6 and level = 2, c is 3: slot 13 is index 4 of block 1, so its tile is column 1 + 3
    // = 4, row 1.
    const std::int64_t block = slot / perBlock, index = slot % perBlock;
    // Even bits of the block number give its column, odd bits its row.
    std::int64_t e = 0, f = 0;
    for (int bit = 0; 2 * bit < 62; ++bit) {
        e |= ((block >> (2 * bit)) & 1) << bit;
        f |= ((block >> (2 * bit + 1)) & 1) << bit;
    }
    return {int(index % c + c * e), int(index / c + c * f)};
}

cv::Point2f atlasPixel(const std::array<float, 2> &uv, cv::Size size) {
    const float x = float(size.width) * uv[0];
    const float y = float(size.height) * (1.0f - uv[1]) - 1.0f;
    const auto clamp = [](float value, int limit) { return value > 0.0f ? std::min(value, float(limit - 1)) : 0.0f; };
    return {clamp(x, size.width), clamp(y, size.height)};
}

} // namespace reconstruction
