/*
 * Grows the octree, finds same-depth neighbours and walks the leaves, using just parent links and
 * a node's position in its parent's child array. Neighbour searches climb until an ancestor
 * contains the shared face or edge, then come down through mirrored children. The cache gets the
 * same answers for a whole 3 x 3 x 3 block from the parent's block. Its blocks hold plain node
 * pointers, so they must be cleared when the nodes they cover are replaced or subdivided.
 */
#include "reconstruction/iso/oct_node.h"

#include "util/base/error.h"

namespace isoOctree {

int OctNode::initChildren() {
    // Any earlier subtree is destroyed here, and pointers into it become invalid. The children
    // point back to this node, so it must keep its address while it has them.
    children.reset(new OctNode[CUBE_CORNERS]);
    for (int c = 0; c < CUBE_CORNERS; ++c) children[c].parent = this;
    return 1;
}

OctNode *OctNode::faceNeighbor(int axis, int side) {
    if (!parent) return nullptr;
    const int index = childIndex();
    const int mirrored = index ^ (1 << axis);
    // The sibling lies across the face when the node sits on the other side.
    if (((index >> axis) & 1) != side) return &parent->children[mirrored];
    // The parent lies on the same side, so its own neighbour holds the wanted node, at the
    // mirrored index. Child 1 asked for side 1 of axis 0 gets child 0 of the parent's neighbour.
    // The result is null at the domain's border or where the cell across is coarser.
    OctNode *across = parent->faceNeighbor(axis, side);
    if (!across || across->isLeaf()) return nullptr;
    return &across->children[mirrored];
}

OctNode *OctNode::edgeNeighbor(int axis, int i, int j) {
    if (!parent) return nullptr;
    const int u = firstOtherAxis(axis), v = secondOtherAxis(axis);
    const int index = childIndex();
    const int diagonal = index ^ (1 << u) ^ (1 << v);
    // On each other axis the edge lies inside the parent unless the node's
    // bit equals the edge's coordinate there.
    const bool insideU = ((index >> u) & 1) != i;
    const bool insideV = ((index >> v) & 1) != j;
    OctNode *holder = parent;
    // The holder is the same-depth neighbour of the parent that contains the diagonal node: across
    // the edge if both axes leave the parent, across one face if one does, and the parent itself
    // if neither does.
    if (!insideU && !insideV) {
        holder = parent->edgeNeighbor(axis, i, j);
    } else if (!insideU) {
        holder = parent->faceNeighbor(u, i);
    } else if (!insideV) {
        holder = parent->faceNeighbor(v, j);
    }
    if (!holder || holder->isLeaf()) return nullptr;
    return &holder->children[diagonal];
}

OctNode *firstLeaf(OctNode &root, CellCoord &coord) {
    coord = CellCoord{};
    OctNode *node = &root;
    while (!node->isLeaf()) {
        node = &node->children[0];
        coord = coord.child(0);
    }
    return node;
}

OctNode *nextLeaf(OctNode *leaf, CellCoord &coord) {
    OctNode *node = leaf;
    // Climbs past last children, keeping coord in step with node. Reaching the root means that no
    // leaf is left. The leaf's own children are not looked at, so leaves added below it during a
    // walk are skipped.
    while (node->parent && node->childIndex() == CUBE_CORNERS - 1) {
        node = node->parent;
        coord = coord.parent();
    }
    if (!node->parent) return nullptr;
    const int sibling = node->childIndex() + 1;
    node = &node->parent->children[sibling];
    coord = coord.parent().child(sibling);
    while (!node->isLeaf()) {
        node = &node->children[0];
        coord = coord.child(0);
    }
    return node;
}

void NeighborCache::reset(std::int32_t maxDepth) {
    cacheDepth = maxDepth;
    blocks.assign(std::size_t(maxDepth + 1), Block{});
}

void NeighborCache::clearFrom(std::int32_t depth) {
    for (std::int32_t d = depth; d <= cacheDepth; ++d) blocks[std::size_t(d)] = Block{};
}

const NeighborCache::Block &NeighborCache::neighborhoodOf(OctNode *node, std::int32_t depth) {
    ORVANTA_ASSERT(depth >= 0 && depth <= cacheDepth, 2201);
    Block &block = blocks[std::size_t(depth)];
    // The node pointer alone decides a hit. The depth passed must be the node's real depth, as it
    // selects the entry.
    if (block.centre == node) return block;
    block = Block{};
    block.centre = node;
    if (!node->parent) {
        block.nodes[13] = node;
        return block;
    }
    // The recursion writes to shallower entries and never resizes the vector, so both references
    // stay valid.
    const Block &up = neighborhoodOf(node->parent, depth - 1);
    const int index = node->childIndex();
    const int cx = index & 1, cy = (index >> 1) & 1, cz = (index >> 2) & 1;
    block.coord = up.coord.child(index);
    // Offsets -1 … 2 on the child grid fall into parent offsets -1, 0, 0, 1.
    const auto parentOffset = [](int c) { return c < 0 ? -1 : c / 2; };
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
                const int x = cx + dx, y = cy + dy, z = cz + dz;
                OctNode *holder = up.nodes[blockIndex(parentOffset(x), parentOffset(y), parentOffset(z))];
                if (!holder || holder->isLeaf()) continue;
                // The low bit of a child-grid offset selects the child within its holder. For cx =
                // 1 and dx = 1, x is 2: parent offset 1, child bit 0. For x = -1 it is parent
                // offset -1, child bit 1.
                const int child = (x & 1) | (y & 1) << 1 | (z & 1) << 2;
                block.nodes[blockIndex(dx, dy, dz)] = &holder->children[child];
            }
        }
    }
    return block;
}

} // namespace isoOctree
