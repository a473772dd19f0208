/*
 * Samples a field into an adaptive octree, then marks which cell corners lie below the iso value.
 * Traversal stores each corner value in a table under a key that depends on the maximum depth, and
 * classification reads the values back through the same keys. The maximum depth must therefore be
 * set before traversal and stay unchanged until classification is done. Leaves get their masks
 * from the table, while inner nodes take their corner bits from leaves below them.
 */
#include "reconstruction/iso/octree.h"

#include <cstdio>

namespace isoOctree {
namespace {

// Classification only adds bits to inner nodes, so bits from an earlier pass would otherwise
// remain.
void clearMasks(OctNode &node) {
    node.mask = 0;
    if (node.isLeaf()) return;
    for (int c = 0; c < CUBE_CORNERS; ++c) clearMasks(node.children[c]);
}

// Corners of each face, in any order: the face-centre bit needs only their sum.
constexpr std::array<std::array<int, 4>, CUBE_FACES> FACE_CORNER_SETS = {{
    {0, 2, 4, 6},
    {1, 3, 5, 7},
    {0, 1, 4, 5},
    {2, 3, 6, 7},
    {0, 1, 2, 3},
    {4, 5, 6, 7},
}};

} // namespace

void Octree<float>::traverse(OctNode &node, const CellCoord &coord, Traverser &traverser) {
    const Domain &domain = traverser.getDomain();
    std::array<float, 8> values{};
    const float cells = float(std::int64_t(1) << coord.depth);
    // Corners are sampled before the depth test, so cells at the deepest level have their values
    // in the table too.
    for (int c = 0; c < CUBE_CORNERS; ++c) {
        const CornerKey key = cornerKey(coord, c, maxDepth);
        auto found = cornerTable.find(key);
        if (found == cornerTable.end()) {
            Vec3 position;
            for (int a = 0; a < 3; ++a) {
                // A corner gets the same fraction from cells of different depths, such as 1/2 and
                // 2/4, and so the same sample position.
                const float unit = float(coord.offset(a) + ((c >> a) & 1)) / cells;
                position[a] = float((double(unit) - 0.5) * double(domain.size) + double(domain.centre[a]));
            }
            found = cornerTable.emplace(key, traverser.sampleValue(position)).first;
        }
        values[c] = found->second;
    }
    // The depth the octree was set up with, which its keys are sized for,
    // even if the Traverser's domain were to change under it.
    if (coord.depth >= maxDepth || coord.depth >= domain.maxDepth) return;
    CellInfo info;
    info.x = coord.x;
    info.y = coord.y;
    info.z = coord.z;
    info.depth = coord.depth;
    info.width = domain.size / cells;
    for (int a = 0; a < 3; ++a) {
        info.origin[a] = (float(coord.offset(a)) / cells - 0.5f) * domain.size + domain.centre[a];
    }
    if (!traverser.shouldSubdivide(info, values)) return;
    // Existing children are kept, because initChildren would discard the subtree below them.
    if (node.isLeaf()) node.initChildren();
    for (int c = 0; c < CUBE_CORNERS; ++c) traverse(node.children[c], coord.child(c), traverser);
}

std::optional<float> Octree<float>::cornerValue(const CellCoord &cell, int corner) const {
    const auto found = cornerTable.find(cornerKey(cell, corner, maxDepth));
    if (found == cornerTable.end()) return std::nullopt;
    return found->second;
}

void Octree<float>::classifyLeaves(float isoValue) {
    clearMasks(root);
    CellCoord coord;
    for (OctNode *leaf = firstLeaf(root, coord); leaf; leaf = nextLeaf(leaf, coord)) {
        std::array<float, 8> values{};
        std::int32_t mask = 0;
        for (int c = 0; c < CUBE_CORNERS; ++c) {
            const CornerKey key = cornerKey(coord, c, maxDepth);
            const auto found = cornerTable.find(key);
            if (found == cornerTable.end()) {
                std::fprintf(stderr, "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
                             static_cast<long long>(key));
                // A corner without a sample counts as not below for iso values up to 1.
                values[c] = 1.0f;
            } else {
                values[c] = found->second;
            }
            // The comparison is strict, so a value equal to the iso value leaves the bit clear.
            if (values[c] < isoValue) mask |= 1 << c;
        }
        // With all eight corners below, every face mean is below as well, so 0x3FFF sets the 8
        // corner bits and the 6 face bits at once. A mask of 0 keeps all face bits clear.
        if (mask == 0xFF) {
            mask = 0x3FFF;
        } else if (mask != 0) {
            for (int f = 0; f < CUBE_FACES; ++f) {
                float sum = 0.0f;
                for (int c : FACE_CORNER_SETS[f]) sum += values[c];
                // Compares the mean without dividing. At iso value 0, corners -3, 1, 1 and 0.5 sum
                // to -0.5, so the face bit is set although three of its corners are not below.
                if (sum < 4.0f * isoValue) mask |= 1 << (8 + f);
            }
        }
        leaf->mask = mask;
        // The leaf's own corner is also the corner of every ancestor of which
        // it is the child on that same corner.
        if (!leaf->parent) continue;
        const int corner = leaf->childIndex();
        if (!maskBit(mask, corner)) continue;
        // Corner c of a node is also corner c of its child c, so the climb goes on while the child
        // index stays the same. A leaf that is child 3 of child 3 of the root sets bit 3 on both
        // ancestors; as child 3 of child 5 it sets it on its parent alone.
        for (OctNode *node = leaf; node->parent && node->childIndex() == corner; node = node->parent) {
            node->parent->mask |= 1 << corner;
        }
    }
}

} // namespace isoOctree
