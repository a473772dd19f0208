#ifndef ORVANTA_RECONSTRUCTION_ISO_MORTON_GRID_H
#define ORVANTA_RECONSTRUCTION_ISO_MORTON_GRID_H

// One cubic grid over the reconstruction's space. Cells and corners are held
// as integer coordinates at depth-20 resolution and keyed by their Morton
// codes, so that the cells of any depth are contiguous ranges of codes.

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace reconstruction {

constexpr std::int32_t MORTON_DEPTH = 20;

using GridCoordinates = std::array<std::uint32_t, 3>;

// Bit j of axis i's coordinate (j = 0 … 20) is bit i + 3j of the code.
std::uint64_t mortonEncode(const GridCoordinates &k);
GridCoordinates mortonDecode(std::uint64_t code);

// A cell: the Morton code of its lowest corner and its depth; the root is (0, 0).
struct CellKey {
    std::uint64_t code = 0;
    std::int32_t depth = 0;

    bool operator==(const CellKey &other) const { return code == other.code && depth == other.depth; }
    bool operator!=(const CellKey &other) const { return !(*this == other); }
};

// Child i (bit 0: high x half, bit 1: y, bit 2: z) of a cell above depth 20.
CellKey childKey(const CellKey &cell, int i);
// The parent of a cell below the root.
CellKey parentKey(const CellKey &cell);
// The up to 26 same-depth cells around a cell inside the grid.
void neighbourKeys(const CellKey &cell, std::vector<CellKey> &neighbours);
// Corner i of a cell (bits as for children), as depth-20 corner coordinates.
GridCoordinates cellCorner(const CellKey &cell, int i);
// The up to 8 cells of depth `depth` that have the corner.
void cellsAroundCorner(const GridCoordinates &corner, std::int32_t depth, std::vector<CellKey> &cells);

struct MortonGrid {
    Eigen::Vector3f centre = Eigen::Vector3f::Zero();
    float edge = 1.0f;

    // (p - lowest corner) / edge, clamped to [0, 1].
    Eigen::Vector3d unitCoordinates(const Eigen::Vector3f &p) const;
    // The depth-`depth` cell holding p, in depth-20 coordinates.
    GridCoordinates cellCoordinates(const Eigen::Vector3f &p, std::int32_t depth) const;
    // The nearest depth-`depth` corner to p, in depth-20 coordinates (the far
    // corner of the cube is 2^20).
    GridCoordinates cornerCoordinates(const Eigen::Vector3f &p, std::int32_t depth) const;
    // World position of a cell's lowest corner plus `offset` cells (0.5: centre).
    Eigen::Vector3f position(const GridCoordinates &k, std::int32_t depth, float offset) const;
};

} // namespace reconstruction

#endif
