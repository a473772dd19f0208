#ifndef ORVANTA_UTIL_IMAGE_IMAGE_GRID_H
#define ORVANTA_UTIL_IMAGE_IMAGE_GRID_H

// Buckets item indices (features) by image position into at most 20 x 20
// cells, so that the items near a point are listed without searching them all.
// Use per frame: reset, add every item, build, then query. The cell lists and
// the corner table are kept between frames.

#include <array>
#include <cstdint>
#include <vector>

namespace util {

class ImageGrid {
public:
    // Cells of about min(width, height) × cellFraction pixels (cellFraction > 0).
    // Empties every cell; keeps the corner table when nothing changed.
    void reset(int width, int height, float cellFraction);

    // The point must lie in the image. Returns the index of the cell the item
    // went to; a point that maps past the last cell (or before the first)
    // throws std::out_of_range.
    std::size_t add(float x, float y, std::uint64_t item);

    // Packs the cells for queries: call after the last add, before the first query.
    void build();

    // Replaces `out` by the items of the up to four cells around the grid
    // corner nearest to the point, as of the last build; every item within half
    // a cell of the point in both directions is among them. A point whose
    // corner lies outside the grid throws std::out_of_range and leaves `out` as it was.
    void getNeighbours(float x, float y, std::vector<std::uint64_t> &out) const;

    int columns() const { return cellsX; }
    int rows() const { return cellsY; }

private:
    std::vector<std::uint64_t> cellStart;
    std::vector<std::uint64_t> packedItems;
    int width = 0, height = 0;
    int cellsX = 0, cellsY = 0;
    // Per grid corner, row by row: the up to four cells that meet there, -1 for none.
    std::vector<std::array<std::int32_t, 4>> cornerCells;
    std::vector<std::vector<std::uint64_t>> cells;
};

} // namespace util

#endif
