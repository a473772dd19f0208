/*
 * Sorts item numbers into a coarse grid over an image and lists those close to a point. Items
 * first go into one vector per cell; build() then joins these into a single array with a start
 * offset per cell, which is what queries read. A query rounds the point to the nearest grid corner
 * and looks up the cells around it in a table that depends only on the grid's shape.
 */
#include "util/image/image_grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace util {
namespace {

constexpr int MAX_CELLS_PER_SIDE = 20;

// Whole cell or corner coordinate of a non-negative finite position; anything
// else (negative beyond rounding, NaN, huge) is out of range.
std::uint64_t gridCoordinate(double value) {
    // Tested before the cast, since converting NaN or a huge value to an integer is undefined.
    // Values between -1 and 0 become 0.
    if (!(value > -1.0 && value < 1e18)) throw std::out_of_range("invalid vector subscript");
    return static_cast<std::uint64_t>(std::max(0.0, value));
}

// min(20, truncate(extent / cellSize) + 1), without undefined conversions for
// degenerate sizes (which get a single cell).
int cellsAlong(int extent, float cellSize) {
    // For 640x480 and a fraction of 0.25 the cell size is 120: 640 / 120 = 5.33 gives 6 columns
    // and 480 / 120 = 4 gives 5 rows. Points are later scaled by these counts, so the real cells
    // are about 107 x 96 pixels.
    const float n = float(extent) / cellSize;
    if (n >= float(MAX_CELLS_PER_SIDE - 1)) return MAX_CELLS_PER_SIDE;
    if (!(n >= 0)) return 1;
    return int(n) + 1;
}

} // namespace

void ImageGrid::reset(int newWidth, int newHeight, float cellFraction) {
    const float cellSize = float(std::min(newWidth, newHeight)) * cellFraction;
    const int newCellsX = cellsAlong(newWidth, cellSize);
    const int newCellsY = cellsAlong(newHeight, cellSize);
    const std::size_t cellCount = std::size_t(newCellsX) * std::size_t(newCellsY);
    cells.resize(cellCount);
    // Clearing keeps each vector's memory for the next frame.
    for (auto &cell : cells) cell.clear();
    cellStart.resize(cellCount, 0);
    if (newWidth == width && newHeight == height && newCellsX == cellsX && newCellsY == cellsY) return;
    width = newWidth;
    height = newHeight;
    cellsX = newCellsX;
    cellsY = newCellsY;
    const auto cell = [this](int i, int j) -> std::int32_t {
        return i >= 0 && i < cellsY && j >= 0 && j < cellsX ? i * cellsX + j : -1;
    };
    cornerCells.clear();
    // There is one more corner than cells in each direction. The top-left corner of the image
    // touches only cell 0 and gets {-1, -1, -1, 0}.
    for (int r = 0; r <= cellsY; ++r) {
        for (int c = 0; c <= cellsX; ++c)
            cornerCells.push_back({cell(r - 1, c - 1), cell(r, c - 1), cell(r - 1, c), cell(r, c)});
    }
}

std::size_t ImageGrid::add(float x, float y, std::uint64_t item) {
    const std::uint64_t column = gridCoordinate(x / float(width) * float(cellsX));
    const std::uint64_t row = gridCoordinate(y / float(height) * float(cellsY));
    const std::uint64_t index = row * std::uint64_t(cellsX) + column;
    if (index >= cells.size()) throw std::out_of_range("invalid vector subscript");
    cells[index].push_back(item);
    return index;
}

void ImageGrid::build() {
    packedItems.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Cell i ends where cell i + 1 starts, and the last at the end of the array. Cells of 2, 0
        // and 3 items start at 0, 2 and 2.
        cellStart[i] = packedItems.size();
        packedItems.insert(packedItems.end(), cells[i].begin(), cells[i].end());
    }
}

void ImageGrid::getNeighbours(float x, float y, std::vector<std::uint64_t> &out) const {
    // Adding 0.5 before truncation picks the nearest corner: 2.3 gives corner 2 between columns 1
    // and 2, while 2.7 gives corner 3 between columns 2 and 3.
    const std::uint64_t column = gridCoordinate(double(x / float(width) * float(cellsX)) + 0.5);
    const std::uint64_t row = gridCoordinate(double(y / float(height) * float(cellsY)) + 0.5);
    const std::uint64_t corner = row * std::uint64_t(cellsX + 1) + column;
    if (corner >= cornerCells.size()) throw std::out_of_range("invalid vector subscript");
    out.clear();
    for (std::int32_t cell : cornerCells[corner]) {
        if (cell < 0) continue;
        const std::size_t next = std::size_t(cell) + 1;
        // Before the first build after a change of layout the offsets may not
        // fit the packed items: such a cell reads as empty.
        const std::size_t end =
            std::min(next < cellStart.size() ? cellStart[next] : packedItems.size(), packedItems.size());
        const std::size_t begin = std::min(cellStart[std::size_t(cell)], end);
        out.insert(out.end(), packedItems.begin() + std::ptrdiff_t(begin), packedItems.begin() + std::ptrdiff_t(end));
    }
}

} // namespace util
