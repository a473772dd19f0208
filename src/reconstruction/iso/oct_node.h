#ifndef ORVANTA_RECONSTRUCTION_ISO_OCT_NODE_H
#define ORVANTA_RECONSTRUCTION_ISO_OCT_NODE_H

// One cell of the iso-surface octree. Nodes hold neither coordinates nor
// values: walks carry the coordinate, the octree's corner table the values.

#include "reconstruction/iso/octree_keys.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace isoOctree {

struct OctNode {
    OctNode *parent = nullptr;
    // Exactly 8 children in child order, or none for a leaf.
    std::unique_ptr<OctNode[]> children;
    // Bit c: corner c below the iso value; bit 8 + f (leaves only): the mean
    // of face f's corners below it.
    std::int32_t mask = 0;

    // Replaces any subtree by 8 fresh leaves; returns 1.
    int initChildren();
    bool isLeaf() const { return !children; }
    // Only for a node with a parent.
    int childIndex() const { return int(this - parent->children.get()); }

    // The same-depth node across face (axis, side), or null.
    OctNode *faceNeighbor(int axis, int side);
    // The same-depth node sharing only the edge (axis, i, j), or null.
    OctNode *edgeNeighbor(int axis, int i, int j);
};

// First leaf in depth-first child order; `coord` follows the walk.
OctNode *firstLeaf(OctNode &root, CellCoord &coord);
// The leaf after `leaf`, or null after the last one.
OctNode *nextLeaf(OctNode *leaf, CellCoord &coord);

// The 27 same-depth nodes around a node, kept per depth and derived from the
// parent's block, so consecutive leaves under one parent reuse it.
class NeighborCache {
public:
    struct Block {
        // Entry 9 (dx + 1) + 3 (dy + 1) + (dz + 1); 13 is the node itself.
        std::array<OctNode *, 27> nodes{};
        CellCoord coord;
        const OctNode *centre = nullptr;
    };

    static int blockIndex(int dx, int dy, int dz) { return 9 * (dx + 1) + 3 * (dy + 1) + (dz + 1); }

    // One empty block per depth 0 … maxDepth.
    void reset(std::int32_t maxDepth);
    std::int32_t depth() const { return cacheDepth; }
    // Forgets the blocks of `depth` and deeper.
    void clearFrom(std::int32_t depth);
    const Block &neighborhoodOf(OctNode *node, std::int32_t depth);

private:
    std::int32_t cacheDepth = -1;
    std::vector<Block> blocks;
};

} // namespace isoOctree

#endif
