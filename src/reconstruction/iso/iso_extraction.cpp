/*
 * Turns the octree's corner signs into polygons over shared vertices. One pass over the leaves
 * places vertices for crossed edges, keyed by the finest edge that holds the crossing; a second
 * pass looks the keys up and builds polygons. Leaves at the greatest depth take their loops from
 * the case tables, while coarser ones gather segments face by face, borrowing those of finer
 * neighbours, then close and chain them. Masks must be classified before either pass, and
 * `edgeVertices` links the two.
 */
#include "reconstruction/iso/cube_tables.h"
#include "reconstruction/iso/octree.h"

#include <cstdio>

namespace isoOctree {
namespace {

// The coordinate of the same-depth cell across face (axis, side).
CellCoord coordAcrossFace(CellCoord coord, int axis, int side) {
    coord.offset(axis) += side == 1 ? 1 : -1;
    return coord;
}

CellCoord coordAcrossEdge(CellCoord coord, int edge) {
    const int axis = edgeAxis(edge);
    coord.offset(firstOtherAxis(axis)) += edgeI(edge) == 1 ? 1 : -1;
    coord.offset(secondOtherAxis(axis)) += edgeJ(edge) == 1 ? 1 : -1;
    return coord;
}

} // namespace

const std::vector<std::vector<std::int32_t>> &Octree<float>::leafLoops(const OctNode &leaf) const {
    return CubeTables::loops(*tables, leaf.mask);
}

// Appends to `vertices` and `polygons` without clearing them; vertex numbers are positions in the
// whole of `vertices`.
void Octree<float>::extractPolygons(float isoValue, std::vector<Vec3> &vertices, std::vector<Polygon> &polygons) {
    tables = &CubeTables::build();
    neighborCache.reset(maxDepth);
    edgeVertices.clear();
    classifyLeaves(isoValue);
    CellCoord coord;
    for (OctNode *leaf = firstLeaf(root, coord); leaf; leaf = nextLeaf(leaf, coord)) {
        placeEdgeVertices(leaf, coord, vertices);
    }
    // Needs the vertices of all leaves: a coarse leaf's polygon may run through crossings that
    // only its finer neighbours placed.
    for (OctNode *leaf = firstLeaf(root, coord); leaf; leaf = nextLeaf(leaf, coord)) {
        collectCellPolygons(leaf, coord, polygons);
    }
}

// Leaves around an edge resolve its crossing to the same key, so the first one visited places the
// vertex and the others skip it. An edge whose crossing can't be found gets no vertex, and the
// remaining edges are still handled.
void Octree<float>::placeEdgeVertices(OctNode *leaf, const CellCoord &coord, std::vector<Vec3> &vertices) {
    for (int e = 0; e < CUBE_EDGES; ++e) {
        if (!edgeHasCrossing(leaf->mask, e)) continue;
        const std::optional<Crossing> crossing = findEdgeCrossing(leaf, coord, e);
        if (!crossing) {
            std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
            continue;
        }
        if (edgeVertices.contains(crossing->key)) continue;
        edgeVertices.emplace(crossing->key, std::int32_t(vertices.size()));
        vertices.push_back(crossingPosition(*crossing, 0.0f));
    }
}

// Finds the finest edge that holds the crossing. A leaf first hands over to a subdivided neighbour
// on the edge, tried across the two faces and then diagonally; a subdivided node passes the search
// to its two children along the edge, and each child repeats the process. Returns nothing when the
// edge's ends agree or neither half yields a crossing.
std::optional<Octree<float>::Crossing> Octree<float>::findEdgeCrossing(OctNode *node, CellCoord coord, int edge) {
    if (!edgeHasCrossing(node->mask, edge)) return std::nullopt;
    if (coord.depth >= maxDepth) return Crossing{node, edge, edgeKey(coord, edge, maxDepth), coord};
    if (node->isLeaf()) {
        // A finer cell beside this one may split the edge.
        const int axis = edgeAxis(edge);
        const int u = firstOtherAxis(axis), v = secondOtherAxis(axis);
        if (OctNode *n = node->faceNeighbor(u, edgeI(edge)); n && !n->isLeaf()) {
            node = n;
            coord = coordAcrossFace(coord, u, edgeI(edge));
            // Only the face's axis matters to the renumbering, so the low face serves for both
            // sides. Edge 0 becomes edge 1 in the neighbour across y.
            edge = reflectEdgeAcrossFace(edge, 2 * u);
        } else if (OctNode *n = node->faceNeighbor(v, edgeJ(edge)); n && !n->isLeaf()) {
            node = n;
            coord = coordAcrossFace(coord, v, edgeJ(edge));
            edge = reflectEdgeAcrossFace(edge, 2 * v);
        } else if (OctNode *n = node->edgeNeighbor(axis, edgeI(edge), edgeJ(edge)); n && !n->isLeaf()) {
            node = n;
            // The step reads the edge's number in the old cell, so it must come before the
            // renumbering.
            coord = coordAcrossEdge(coord, edge);
            edge = reflectEdgeAcrossEdge(edge);
        }
    }
    if (node->isLeaf()) return Crossing{node, edge, edgeKey(coord, edge, maxDepth), coord};
    for (int corner : {edgeFirstCorner(edge), edgeSecondCorner(edge)}) {
        std::optional<Crossing> found = findEdgeCrossing(&node->children[corner], coord.child(corner), edge);
        if (found) return found;
    }
    std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
    return std::nullopt;
}

// Finds the other crossing on an edge that is crossed twice. It climbs while the parent's whole
// edge still shows a crossing; once the parent's ends agree, the sign must change back on the
// other half, which is searched. With signs -, +, - along the edge, the crossing of the first half
// leads to that of the second. Returns nothing at the root or when the edge isn't part of a
// parent's edge.
std::optional<Octree<float>::Crossing> Octree<float>::findTwinCrossing(const Crossing &crossing) {
    OctNode *node = crossing.node;
    CellCoord coord = crossing.coord;
    const int edge = crossing.edge;
    const int first = edgeFirstCorner(edge), second = edgeSecondCorner(edge);
    while (true) {
        if (!node->parent) return std::nullopt;
        const int index = node->childIndex();
        // Edge 0 runs through children 0 and 1; in child 2 it lies halfway up the parent's y axis,
        // where no parent edge runs.
        if (index != first && index != second) return std::nullopt;
        OctNode *parent = node->parent;
        const CellCoord parentCoord = coord.parent();
        if (edgeHasCrossing(parent->mask, edge)) {
            node = parent;
            coord = parentCoord;
            continue;
        }
        const int other = index == first ? second : first;
        return findEdgeCrossing(&parent->children[other], parentCoord.child(other), edge);
    }
}

// Interpolates linearly between the corner values, in coordinates where the root cell spans 0 to
// 1. Values -0.25 and 0.75 at `isoValue` 0 give t = 0.25; at depth 3, from offset 5 to 6, that is
// 0.625 + 0.25 * 0.125 = 0.65625.
Octree<float>::Vec3 Octree<float>::crossingPosition(const Crossing &crossing, float isoValue) {
    const int firstCorner = edgeFirstCorner(crossing.edge), secondCorner = edgeSecondCorner(crossing.edge);
    const float a = cornerTable.try_emplace(cornerKey(crossing.coord, firstCorner, maxDepth), 0.0f).first->second;
    const float b = cornerTable.try_emplace(cornerKey(crossing.coord, secondCorner, maxDepth), 0.0f).first->second;
    const float t = (a - isoValue) / (a - b);
    const float cells = float(std::int64_t(1) << crossing.coord.depth);
    Vec3 point;
    for (int axis = 0; axis < 3; ++axis) {
        const float p = float(crossing.coord.offset(axis) + ((firstCorner >> axis) & 1)) / cells;
        const float q = float(crossing.coord.offset(axis) + ((secondCorner >> axis) & 1)) / cells;
        point[axis] = p + t * (q - p);
    }
    return point;
}

void Octree<float>::collectCellPolygons(OctNode *leaf, const CellCoord &coord, std::vector<Polygon> &polygons) {
    // No neighbour can be finer at this depth, so the table's loops are the polygons as they
    // stand.
    if (coord.depth >= maxDepth) {
        for (const auto &loop : leafLoops(*leaf)) {
            Polygon polygon;
            polygon.reserve(loop.size());
            for (std::int32_t edge : loop) {
                const std::optional<Crossing> crossing = findEdgeCrossing(leaf, coord, edge);
                if (!crossing) {
                    std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n",
                                 edgeKey(coord, edge, maxDepth).printable());
                    break;
                }
                const auto vertex = edgeVertices.find(crossing->key);
                if (vertex == edgeVertices.end()) {
                    std::fprintf(stderr, "IsoOctree ERROR: Vertex not in list: %lld\n", crossing->key.printable());
                    break;
                }
                polygon.push_back(vertex->second);
            }
            // A polygon with a missing corner would reach across the mesh.
            if (polygon.size() == loop.size()) polygons.push_back(std::move(polygon));
        }
        return;
    }

    currentDepth = coord.depth;
    const NeighborCache::Block &block = neighborCache.neighborhoodOf(leaf, currentDepth);
    std::vector<FaceSegment> faceSegments;
    for (int f = 0; f < CUBE_FACES; ++f) {
        const int axis = f >> 1, side = f & 1;
        int offsets[3] = {0, 0, 0};
        offsets[axis] = side == 1 ? 1 : -1;
        OctNode *neighbor = block.nodes[NeighborCache::blockIndex(offsets[0], offsets[1], offsets[2])];
        if (neighbor && !neighbor->isLeaf()) {
            // A finer neighbour's segments on the shared face replace the leaf's own, so both
            // sides use the same vertices. The neighbour walks them the other way round, hence the
            // flip, and sees the face as its opposite one, `f ^ 1`.
            collectFaceSegments(neighbor, coordAcrossFace(coord, axis, side), f ^ 1, faceSegments, true);
        } else {
            collectFaceSegments(leaf, coord, f, faceSegments, false);
        }
    }

    std::vector<KeySegment> keySegments;
    keySegments.reserve(faceSegments.size());
    // The balance counts how often a crossing starts a segment minus how often it ends one. Closed
    // loops leave it at 0 throughout; anything else marks a loose end for closeSplitEdges.
    absl::flat_hash_map<EdgeKey, VertexRecord> records;
    for (const FaceSegment &segment : faceSegments) {
        keySegments.push_back({segment[0].key, segment[1].key});
        records.try_emplace(segment[0].key, VertexRecord{segment[0], 0}).first->second.balance += 1;
        records.try_emplace(segment[1].key, VertexRecord{segment[1], 0}).first->second.balance -= 1;
    }
    closeSplitEdges(keySegments, records);
    chainSegments(keySegments, polygons);
}

// Walks down to the leaves touching the face and takes from their loops the segments lying on it;
// `flip` reverses each one.
void Octree<float>::collectFaceSegments(OctNode *node, const CellCoord &coord, int face,
                                        std::vector<FaceSegment> &segments, bool flip) {
    const int axis = face >> 1, side = face & 1;
    if (!node->isLeaf()) {
        for (int c = 0; c < CUBE_CORNERS; ++c) {
            if (((c >> axis) & 1) != side) continue;
            collectFaceSegments(&node->children[c], coord.child(c), face, segments, flip);
        }
        return;
    }
    for (const auto &loop : leafLoops(*node)) {
        for (std::size_t k = 0; k < loop.size(); ++k) {
            const int from = loop[k], to = loop[(k + 1) % loop.size()];
            int shared = -1;
            // Two different edges of a cube share at most one face, and the segment between them
            // lies on it: from edge 4 to edge 8 that is face 0.
            if (edgeOnFace(to, edgeFirstFace(from))) {
                shared = edgeFirstFace(from);
            } else if (edgeOnFace(to, edgeSecondFace(from))) {
                shared = edgeSecondFace(from);
            }
            if (shared != face) continue;
            const std::optional<Crossing> a = findEdgeCrossing(node, coord, from);
            const std::optional<Crossing> b = findEdgeCrossing(node, coord, to);
            if (!a || !b) {
                std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                             edgeKey(coord, from, maxDepth).printable(), edgeKey(coord, to, maxDepth).printable());
                continue;
            }
            if (flip) {
                segments.push_back({*b, *a});
            } else {
                segments.push_back({*a, *b});
            }
        }
    }
}

// The added segment gives a crossing the start or the end it lacks: if A has balance 1 and its
// twin B has -1, {B, A} brings both to 0. Added segments are visited by the same loop.
void Octree<float>::closeSplitEdges(std::vector<KeySegment> &keySegments,
                                    absl::flat_hash_map<EdgeKey, VertexRecord> &records) {
    // An edge split by finer neighbours can carry a crossing on each half
    // while its ends agree: join the two by a segment along the edge.
    for (std::size_t s = 0; s < keySegments.size(); ++s) {
        // Copies, because adding to `keySegments` may move its storage.
        const EdgeKey from = keySegments[s][0], to = keySegments[s][1];
        const auto fromRecord = records.find(from);
        if (fromRecord == records.end()) {
            std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", from.printable());
        } else if (fromRecord->second.balance != 0) {
            const std::optional<Crossing> twin = findTwinCrossing(fromRecord->second.first);
            if (!twin) {
                std::fprintf(stderr, "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n", from.printable(),
                             fromRecord->second.balance);
            } else if (const auto twinRecord = records.find(twin->key); twinRecord == records.end()) {
                std::fprintf(stderr, "IsoOctree ERROR: Vertex pair not in list\n");
            } else {
                keySegments.push_back({twin->key, from});
                twinRecord->second.balance += 1;
                fromRecord->second.balance -= 1;
            }
        }
        const auto toRecord = records.find(to);
        if (toRecord == records.end()) {
            std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", to.printable());
        } else if (toRecord->second.balance != 0) {
            const std::optional<Crossing> twin = findTwinCrossing(toRecord->second.first);
            if (!twin) {
                std::fprintf(stderr, "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n", to.printable(),
                             toRecord->second.balance);
            } else if (const auto twinRecord = records.find(twin->key); twinRecord == records.end()) {
                std::fprintf(stderr, "IsoOctree WARNING: Vertex pair not in list\n");
            } else {
                keySegments.push_back({to, twin->key});
                toRecord->second.balance += 1;
                twinRecord->second.balance -= 1;
            }
        }
    }
}

// Grows a chain from both ends of one segment until no other touches it, then starts the next
// polygon. With AB, CA, BC, the first leaves back at A and front at B, CA moves back to C, BC
// moves front to C, and the polygon is C, A, B. The last front isn't added, as in a closed chain
// it equals the vertex where the polygon begins.
void Octree<float>::chainSegments(std::vector<KeySegment> &keySegments, std::vector<Polygon> &polygons) {
    auto takeAt = [&keySegments](std::size_t index) {
        KeySegment taken = keySegments[index];
        keySegments[index] = keySegments.back();
        keySegments.pop_back();
        return taken;
    };
    std::vector<EdgeKey> forward, backward;
    while (!keySegments.empty()) {
        const KeySegment first = takeAt(0);
        EdgeKey front = first[1], back = first[0];
        forward.clear();
        backward.clear();
        bool found = true;
        while (found) {
            found = false;
            for (std::size_t k = keySegments.size(); k-- > 0;) {
                const KeySegment &s = keySegments[k];
                if (s[0] == front || s[1] == front) {
                    forward.push_back(front);
                    front = s[0] == front ? s[1] : s[0];
                } else if (s[0] == back || s[1] == back) {
                    back = s[0] == back ? s[1] : s[0];
                    backward.push_back(back);
                } else {
                    continue;
                }
                // `s` refers into the vector, so it must not be read after takeAt, which
                // overwrites its slot.
                takeAt(k);
                found = true;
                break;
            }
        }
        Polygon polygon;
        polygon.reserve(forward.size() + backward.size() + 1);
        bool complete = true;
        const auto addVertex = [&](const EdgeKey &key) {
            const auto vertex = edgeVertices.find(key);
            if (vertex == edgeVertices.end()) {
                if (complete) std::fprintf(stderr, "IsoOctree ERROR: Vertex not in list: %lld\n", key.printable());
                complete = false;
                return;
            }
            polygon.push_back(vertex->second);
        };
        for (auto it = backward.rbegin(); it != backward.rend(); ++it) addVertex(*it);
        addVertex(first[0]);
        for (const EdgeKey &key : forward) addVertex(key);
        // A polygon with a missing corner would reach across the mesh.
        if (complete) polygons.push_back(std::move(polygon));
    }
}

} // namespace isoOctree
