/*
 * Turns points into integer grid coordinates and cell keys, and walks the octree by arithmetic on
 * those keys alone, with no stored nodes. Coordinates stay in depth-20 units at every depth, so a
 * cell at depth d has multiples of 2^(20 - d), and dividing by that step gives its index among the
 * 2^d cells of an axis. Key functions decode the code, change the coordinates and encode them
 * again, except for the child step, which writes its three bits directly. The grid's methods link
 * this integer space to world positions.
 */
#include "reconstruction/iso/morton_grid.h"

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

// Spreads the low 21 bits of v to every third bit.
std::uint64_t spreadBits(std::uint64_t v) {
    // Keeps 21 bits, not 20, because a corner on the far side of the cube has coordinate 2^20.
    // Each step below moves the upper half of every bit group away and masks off the copies: 5
    // (binary 101) ends as 65 (binary 1000001).
    v &= 0x1FFFFF;
    v = (v | v << 32) & 0x1F00000000FFFFull;
    v = (v | v << 16) & 0x1F0000FF0000FFull;
    v = (v | v << 8) & 0x100F00F00F00F00Full;
    v = (v | v << 4) & 0x10C30C30C30C30C3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

// Undoes spreadBits by running its steps backwards. The first mask drops the bits of the other two
// axes, so mortonDecode can pass the whole code, shifted by the axis number.
std::uint32_t gatherBits(std::uint64_t v) {
    v &= 0x1249249249249249ull;
    v = (v | v >> 2) & 0x10C30C30C30C30C3ull;
    v = (v | v >> 4) & 0x100F00F00F00F00Full;
    v = (v | v >> 8) & 0x1F0000FF0000FFull;
    v = (v | v >> 16) & 0x1F00000000FFFFull;
    v = (v | v >> 32) & 0x1FFFFF;
    return std::uint32_t(v);
}

// Grid steps of one cell at `depth`, in depth-20 units.
std::uint32_t cellStep(std::int32_t depth) { return std::uint32_t(1) << (MORTON_DEPTH - depth); }

} // namespace

std::uint64_t mortonEncode(const GridCoordinates &k) {
    return spreadBits(k[0]) | spreadBits(k[1]) << 1 | spreadBits(k[2]) << 2;
}

GridCoordinates mortonDecode(std::uint64_t code) {
    return {gatherBits(code), gatherBits(code >> 1), gatherBits(code >> 2)};
}

CellKey childKey(const CellKey &cell, int i) {
    // A cell at depth d has its lowest 60 - 3d bits clear, and the child number fills the top
    // three of them. Child 5 of the root is 5 << 57, and child 3 of that cell adds 3 << 54.
    const int low = 60 - 3 * cell.depth;
    const std::uint64_t kept = low >= 64 ? 0 : cell.code >> low << low;
    return {kept | std::uint64_t(i) << (57 - 3 * cell.depth), cell.depth + 1};
}

CellKey parentKey(const CellKey &cell) {
    GridCoordinates k = mortonDecode(cell.code);
    // Rounds each coordinate down to a multiple of the parent's step, which is twice the cell's
    // own.
    const std::uint32_t keep = ~(cellStep(cell.depth - 1) - 1);
    for (auto &v : k) v &= keep;
    return {mortonEncode(k), cell.depth - 1};
}

void neighbourKeys(const CellKey &cell, std::vector<CellKey> &neighbours) {
    neighbours.clear();
    const GridCoordinates k = mortonDecode(cell.code);
    const std::int64_t cells = std::int64_t(1) << cell.depth;
    const std::uint32_t step = cellStep(cell.depth);
    // The base-3 digits of j, x first, are the offsets plus one, so 13 (digits 1, 1, 1) is no move
    // at all.
    for (int j = 0; j < 27; ++j) {
        if (j == 13) continue; // the cell itself
        GridCoordinates n{};
        bool inside = true;
        int rest = j;
        for (int a = 0; a < 3; ++a, rest /= 3) {
            // Signed arithmetic lets an index of -1 show up as outside. The coordinate stored for
            // it wraps, but such a key is not added. A corner cell at depth 1 keeps 7 neighbours,
            // the root none.
            const std::int64_t l = std::int64_t(k[std::size_t(a)] / step) + rest % 3 - 1;
            inside = inside && l >= 0 && l < cells;
            n[std::size_t(a)] = std::uint32_t(l) * step;
        }
        if (inside) neighbours.push_back({mortonEncode(n), cell.depth});
    }
}

GridCoordinates cellCorner(const CellKey &cell, int i) {
    GridCoordinates k = mortonDecode(cell.code);
    const std::uint32_t step = cellStep(cell.depth);
    for (int a = 0; a < 3; ++a) k[std::size_t(a)] += std::uint32_t((i >> a) & 1) * step;
    return k;
}

void cellsAroundCorner(const GridCoordinates &corner, std::int32_t depth, std::vector<CellKey> &cells) {
    cells.clear();
    const std::uint32_t step = cellStep(depth);
    const std::uint32_t last = std::uint32_t(1) << depth;
    for (int i = 0; i < 8; ++i) {
        GridCoordinates k{};
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const std::uint32_t l = corner[std::size_t(a)] / step;
            // A clear bit a in i picks the cell below the corner on axis a, a set bit the one
            // above. On the cube's low side there is none below, on its far side none above, so
            // corner (0, 0, 0) yields just the cell of i = 7.
            const bool lower = ((i >> a) & 1) == 0;
            if (lower ? l == 0 : l == last) inside = false;
            k[std::size_t(a)] = (lower ? l - 1 : l) * step;
        }
        if (inside) cells.push_back({mortonEncode(k), depth});
    }
}

Eigen::Vector3d MortonGrid::unitCoordinates(const Eigen::Vector3f &p) const {
    const Eigen::Vector3f low = centre - Eigen::Vector3f::Constant(edge / 2.0f);
    const Eigen::Vector3f u = (p - low) / edge;
    return u.cast<double>().cwiseMax(0.0).cwiseMin(1.0);
}

GridCoordinates MortonGrid::cellCoordinates(const Eigen::Vector3f &p, std::int32_t depth) const {
    const Eigen::Vector3d u = unitCoordinates(p);
    const double cells = double(std::int64_t(1) << depth);
    GridCoordinates k{};
    for (int a = 0; a < 3; ++a) {
        // A point on the far side has u = 1 and would land one past the last cell. At depth 3 the
        // floor gives 8, and the cap makes it 7.
        const double l = std::min(std::floor(cells * u[a]), cells - 1.0);
        k[std::size_t(a)] = std::uint32_t(l) * cellStep(depth);
    }
    return k;
}

GridCoordinates MortonGrid::cornerCoordinates(const Eigen::Vector3f &p, std::int32_t depth) const {
    const Eigen::Vector3d u = unitCoordinates(p);
    const double cells = double(std::int64_t(1) << depth);
    GridCoordinates k{};
    // Needs no cap, since an axis has one more corner than cells: at depth 3, u = 1 gives index 8,
    // stored as 2^20. A point halfway between two corners goes to the higher one.
    for (int a = 0; a < 3; ++a) k[std::size_t(a)] = std::uint32_t(std::floor(cells * u[a] + 0.5)) * cellStep(depth);
    return k;
}

Eigen::Vector3f MortonGrid::position(const GridCoordinates &k, std::int32_t depth, float offset) const {
    const float cells = float(std::int64_t(1) << depth);
    Eigen::Vector3f p;
    for (int a = 0; a < 3; ++a) {
        // The integer division brings the coordinate back to a cell index at this depth. With
        // centre 0, edge 2, depth 1, index 1 and offset 0.5 the result is -1 + 2 * 1.5 / 2 = 0.5.
        p[a] = centre[a] - edge / 2.0f + edge * (float(k[std::size_t(a)] / cellStep(depth)) + offset) / cells;
    }
    return p;
}

} // namespace reconstruction
