#ifndef ORVANTA_RECONSTRUCTION_ISO_OCTREE_KEYS_H
#define ORVANTA_RECONSTRUCTION_ISO_OCTREE_KEYS_H

// Integer cell positions and the keys under which the octree shares corner
// values and edge vertices between cells of different depth. Every field is
// 21 bits wide, so keys stay distinct up to a maximum depth of 20.

#include "reconstruction/iso/cube_numbering.h"

#include <cstdint>
#include <functional>

namespace isoOctree {

constexpr std::int32_t MAX_SUPPORTED_DEPTH = 20;

struct CellCoord {
    std::int32_t depth = 0;
    std::int32_t x = 0, y = 0, z = 0;

    std::int32_t offset(int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
    std::int32_t &offset(int axis) { return axis == 0 ? x : (axis == 1 ? y : z); }

    CellCoord child(int childIndex) const {
        return {depth + 1, 2 * x + (childIndex & 1), 2 * y + ((childIndex >> 1) & 1), 2 * z + ((childIndex >> 2) & 1)};
    }
    CellCoord parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
};

using CornerKey = std::uint64_t;

// A corner's grid position at spacing 2^-maxDepth, 21 bits per axis.
inline CornerKey cornerKey(const CellCoord &cell, int corner, std::int32_t maxDepth) {
    const int shift = maxDepth - cell.depth;
    const auto axis = [&](int a) {
        return (std::uint64_t(cell.offset(a)) + std::uint64_t((corner >> a) & 1)) << shift;
    };
    return axis(0) | axis(1) << 21 | axis(2) << 42;
}

// An edge segment: its axis, its grid line (two coordinates at spacing
// 2^-maxDepth) and its place along that line numbered as a binary heap over
// all depths, so an edge and its halves differ. 65 bits at depth 20.
struct EdgeKey {
    std::uint64_t line = 0; // p | q << 21 | n << 42
    std::uint32_t axis = 0;

    bool operator==(const EdgeKey &other) const { return line == other.line && axis == other.axis; }
    bool operator!=(const EdgeKey &other) const { return !(*this == other); }
    // A single number for messages.
    long long printable() const { return static_cast<long long>(line ^ (std::uint64_t(axis) << 62)); }

    template <typename H>
    friend H AbslHashValue(H state, const EdgeKey &key) {
        return H::combine(std::move(state), key.line, key.axis);
    }
};

inline EdgeKey edgeKey(const CellCoord &cell, int edge, std::int32_t maxDepth) {
    const int axis = edgeAxis(edge);
    const int shift = maxDepth - cell.depth;
    const std::uint64_t p = (std::uint64_t(cell.offset(firstOtherAxis(axis))) + std::uint64_t(edgeI(edge))) << shift;
    const std::uint64_t q = (std::uint64_t(cell.offset(secondOtherAxis(axis))) + std::uint64_t(edgeJ(edge))) << shift;
    const std::uint64_t n = (std::uint64_t(1) << cell.depth) - 1 + std::uint64_t(cell.offset(axis));
    return {p | q << 21 | n << 42, std::uint32_t(axis)};
}

} // namespace isoOctree

#endif
