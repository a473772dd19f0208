#ifndef ORVANTA_RECONSTRUCTION_ISO_CUBE_NUMBERING_H
#define ORVANTA_RECONSTRUCTION_ISO_CUBE_NUMBERING_H

// Numbering of a cube's corners, edges and faces shared by the octree, its
// case tables and the extraction.
//   corner c = x + 2y + 4z (1 on the high side of the axis);
//   edge e = 4a + i + 2j along axis a, at i and j on the two other axes
//            (lower axis first);
//   face f = 2a + s across axis a on side s.

#include <cstdint>

namespace isoOctree {

constexpr int CUBE_CORNERS = 8;
constexpr int CUBE_EDGES = 12;
constexpr int CUBE_FACES = 6;

constexpr int edgeAxis(int edge) { return edge >> 2; }
constexpr int edgeI(int edge) { return edge & 1; }
constexpr int edgeJ(int edge) { return (edge >> 1) & 1; }
constexpr int makeEdge(int axis, int i, int j) { return 4 * axis + i + 2 * j; }

// The lower and the higher of the two axes other than `axis`.
constexpr int firstOtherAxis(int axis) { return axis == 0 ? 1 : 0; }
constexpr int secondOtherAxis(int axis) { return axis == 2 ? 1 : 2; }

constexpr int edgeFirstCorner(int edge) {
    return (edgeI(edge) << firstOtherAxis(edgeAxis(edge))) | (edgeJ(edge) << secondOtherAxis(edgeAxis(edge)));
}
constexpr int edgeSecondCorner(int edge) { return edgeFirstCorner(edge) | (1 << edgeAxis(edge)); }

// The two faces along an edge, in the order the extraction tries them.
constexpr int edgeFirstFace(int edge) { return 2 * firstOtherAxis(edgeAxis(edge)) + edgeI(edge); }
constexpr int edgeSecondFace(int edge) { return 2 * secondOtherAxis(edgeAxis(edge)) + edgeJ(edge); }
constexpr bool edgeOnFace(int edge, int face) { return edgeFirstFace(edge) == face || edgeSecondFace(edge) == face; }

// The index the same edge has in the neighbouring cell across `face`.
constexpr int reflectEdgeAcrossFace(int edge, int face) {
    const int axis = edgeAxis(edge);
    const int faceAxis = face >> 1;
    if (faceAxis == axis) return edge;
    if (faceAxis == firstOtherAxis(axis)) return edge ^ 1;
    return edge ^ 2;
}
// The index the edge has in the diagonal neighbour that shares only it.
constexpr int reflectEdgeAcrossEdge(int edge) { return edge ^ 3; }

constexpr bool maskBit(std::int32_t mask, int bit) { return ((mask >> bit) & 1) != 0; }
// An edge carries a crossing when its two corners lie on different sides.
constexpr bool edgeHasCrossing(std::int32_t mask, int edge) {
    return maskBit(mask, edgeFirstCorner(edge)) != maskBit(mask, edgeSecondCorner(edge));
}

} // namespace isoOctree

#endif
