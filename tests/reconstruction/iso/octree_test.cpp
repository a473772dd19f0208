#include "analytic_fields.h"

#include "reconstruction/iso/octree.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using iso_test::FieldTraverser;
using Octree = isoOctree::Octree<float>;

Octree::Domain unitDomain(int maxDepth) { return {{0.5f, 0.5f, 0.5f}, 1.0f, maxDepth}; }

void build(Octree &octree, FieldTraverser &traverser) {
    octree.setMaxDepth(traverser.getDomain().maxDepth);
    octree.traverse(octree.getRoot(), isoOctree::CellCoord{}, traverser);
}

int totalSamples(const FieldTraverser &traverser) {
    int total = 0;
    for (const auto &entry : traverser.sampleCalls) total += entry.second;
    return total;
}

TEST(IsoOctree, RefinementFollowsTheTraverserAndStopsAtMaxDepth) {
    struct Case {
        int maxDepth;
        bool splitRoot;
        int subdivideCalls;
        int samples;
    };
    const Case cases[] = {
        {3, false, 1, 8}, // the root alone
        {0, true, 0, 8}, // a cell at maxDepth is never offered
        {2, true, 9, 27}, // the root and its 8 children
        {1, true, 1, 27}, // the children are at maxDepth
    };
    for (const Case &c : cases) {
        const bool splitRoot = c.splitRoot;
        FieldTraverser traverser(
            unitDomain(c.maxDepth), [](const Octree::Vec3 &p) { return double(p[0]); },
            [splitRoot](const Octree::CellInfo &cell, double) { return splitRoot && cell.depth == 0; });
        Octree octree;
        build(octree, traverser);
        EXPECT_EQ(traverser.subdivideCalls, c.subdivideCalls) << "maxDepth " << c.maxDepth;
        EXPECT_EQ(totalSamples(traverser), c.samples) << "maxDepth " << c.maxDepth;
        EXPECT_EQ(int(traverser.sampleCalls.size()), c.samples) << "each corner sampled once";
    }
}

TEST(IsoOctree, CellInfoPlacesTheCellInTheWorld) {
    std::vector<Octree::CellInfo> seen;
    FieldTraverser traverser(
        {{1.0f, 2.0f, 3.0f}, 4.0f, 2}, [](const Octree::Vec3 &) { return 1.0; },
        [&seen](const Octree::CellInfo &cell, double) {
            seen.push_back(cell);
            return cell.depth == 0;
        });
    Octree octree;
    build(octree, traverser);
    ASSERT_EQ(seen.size(), 9u);
    const Octree::CellInfo &last = seen.back(); // child 7: the high octant
    EXPECT_EQ(last.depth, 1);
    EXPECT_EQ(last.x + last.y + last.z, 3);
    EXPECT_FLOAT_EQ(last.width, 2.0f);
    EXPECT_EQ(last.origin, (Octree::Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(seen[0].origin, (Octree::Vec3{-1.0f, 0.0f, 1.0f}));
}

// One cell with the given corner values (root at maxDepth 0).
std::int32_t rootMask(const std::array<float, 8> &values, float isoValue) {
    FieldTraverser traverser(
        unitDomain(0),
        [&values](const Octree::Vec3 &p) {
            const int corner = int(p[0] > 0.5f) + 2 * int(p[1] > 0.5f) + 4 * int(p[2] > 0.5f);
            return double(values[std::size_t(corner)]);
        },
        iso_test::uniformRule());
    Octree octree;
    build(octree, traverser);
    octree.classifyLeaves(isoValue);
    return octree.getRoot().mask;
}

TEST(IsoOctree, ClassificationIsStrictlyBelowTheIsoValue) {
    // A corner on the iso value is not below it.
    EXPECT_EQ(rootMask({0.25f, 1, 1, 1, 1, 1, 1, 1}, 0.25f), 0);
    EXPECT_EQ(rootMask({-1, 1, 1, 1, 1, 1, 1, 1}, 0.0f) & 0xFF, 1);
    // Face 4 (z low) sums to exactly 4 * iso: no face bit; just below: bit 12.
    EXPECT_EQ(rootMask({-3, 1, 1, 1, 1, 1, 1, 1}, 0.0f), 1);
    EXPECT_EQ(rootMask({-3.5f, 1, 1, 1, 1, 1, 1, 1}, 0.0f), 1 | 1 << 12 | 1 << 8 | 1 << 10);
    EXPECT_EQ(rootMask({-1, -1, -1, -1, -1, -1, -1, -1}, 0.0f), 0x3FFF);
    EXPECT_EQ(rootMask({2, 2, 2, 2, 2, 2, 2, 2}, 0.0f), 0);
}

TEST(IsoOctree, InteriorNodesCarryTheirOwnCornerBitsOnly) {
    // Below zero only near the domain's corner 7; the root is split twice
    // towards it, so the root's corner 7 is the corner of a depth-2 leaf.
    FieldTraverser traverser(
        unitDomain(3), [](const Octree::Vec3 &p) { return p[0] + p[1] + p[2] > 2.9f ? -1.0 : 1.0; },
        [](const Octree::CellInfo &cell, double) {
            return cell.depth < 2 && cell.x == cell.y && cell.y == cell.z && cell.x == (1 << cell.depth) - 1;
        });
    Octree octree;
    build(octree, traverser);
    octree.classifyLeaves(0.0f);
    const isoOctree::OctNode &root = octree.getRoot();
    EXPECT_EQ(root.mask, 1 << 7);
    EXPECT_EQ(root.children[7].mask, 1 << 7);
    EXPECT_EQ(root.children[7].children[7].mask & 0xFF, 1 << 7);
    EXPECT_EQ(root.children[0].mask, 0);
}

TEST(IsoOctree, CornersSharedAcrossDepthsHaveOneValue) {
    FieldTraverser traverser(
        unitDomain(3), [](const Octree::Vec3 &p) { return double(p[0] * 3 + p[1] - p[2]); },
        [](const Octree::CellInfo &cell, double) { return cell.x == 0 && cell.y == 0 && cell.z == 0; });
    Octree octree;
    build(octree, traverser);
    for (const auto &entry : traverser.sampleCalls) EXPECT_EQ(entry.second, 1);
    // The unit point (0.5, 0.5, 0.5) seen from two depth-1 cells, and
    // (0.25, 0.25, 0.25) seen from depths 2 and 3.
    const auto coarse = octree.cornerValue({1, 0, 0, 0}, 7);
    const auto same = octree.cornerValue({1, 1, 1, 1}, 0);
    ASSERT_TRUE(coarse && same);
    EXPECT_EQ(*coarse, *same);
    const auto fine = octree.cornerValue({3, 1, 1, 1}, 7);
    const auto mid = octree.cornerValue({2, 0, 0, 0}, 7);
    ASSERT_TRUE(fine && mid);
    EXPECT_EQ(*fine, *mid);
    EXPECT_FLOAT_EQ(*fine, 0.25f * 3);
}

TEST(IsoOctree, KeysStayDistinctAtTheDeepestSupportedDepth) {
    const int maxDepth = isoOctree::MAX_SUPPORTED_DEPTH;
    const int last = (1 << maxDepth) - 1;
    std::set<isoOctree::CornerKey> corners;
    for (const isoOctree::CellCoord cell : {isoOctree::CellCoord{maxDepth, 0, 0, 0}, {maxDepth, last, last, last}}) {
        for (int c = 0; c < 8; ++c) corners.insert(isoOctree::cornerKey(cell, c, maxDepth));
    }
    EXPECT_EQ(corners.size(), 16u);
    // The far corner needs all 21 bits of each axis.
    EXPECT_EQ(isoOctree::cornerKey({0, 0, 0, 0}, 7, maxDepth),
              isoOctree::cornerKey({maxDepth, last, last, last}, 7, maxDepth));
    // An edge, its halves and its neighbours along the line differ at depth 20.
    std::vector<isoOctree::EdgeKey> edges = {
        isoOctree::edgeKey({0, 0, 0, 0}, 11, maxDepth),
        isoOctree::edgeKey({1, 1, 1, 0}, 11, maxDepth),
        isoOctree::edgeKey({maxDepth, last, last, last}, 11, maxDepth),
        isoOctree::edgeKey({maxDepth, last, last, last - 1}, 11, maxDepth),
        isoOctree::edgeKey({maxDepth, last, last, last}, 7, maxDepth),
        isoOctree::edgeKey({maxDepth, last, last, last}, 3, maxDepth),
    };
    for (std::size_t a = 0; a < edges.size(); ++a) {
        for (std::size_t b = a + 1; b < edges.size(); ++b) EXPECT_NE(edges[a], edges[b]) << a << " " << b;
    }
    // The same edge seen from both cells that share it.
    EXPECT_EQ(isoOctree::edgeKey({maxDepth, last, last, 5}, 9, maxDepth),
              isoOctree::edgeKey({maxDepth, last, last - 1, 5}, 11, maxDepth));
}

TEST(IsoOctree, KeysOfCellsFarApartAtDepthsBeyondFifteenDiffer) {
    // Pairs of depth-20 corners and edges that a 15-bit-per-axis layout
    // would give one key: a coordinate of 2^15 or more spills into the next
    // axis's field. Cells that far apart are refined together whenever the
    // surface reaches deep in two places.
    const int maxDepth = isoOctree::MAX_SUPPORTED_DEPTH;
    const int spill = 1 << 15;
    struct Pair {
        isoOctree::CellCoord a, b;
    };
    const std::vector<Pair> pairs = {
        {{maxDepth, spill, 0, 0}, {maxDepth, 0, 1, 0}},
        {{maxDepth, 0, spill, 0}, {maxDepth, 0, 0, 1}},
        {{maxDepth, 3 * spill + 5, 7, 9}, {maxDepth, 5, 10, 9}},
        {{maxDepth - 2, spill / 4, spill / 4, 0}, {maxDepth - 2, 0, 1, 0}},
    };
    for (const Pair &pair : pairs) {
        for (int c = 0; c < 8; ++c) {
            EXPECT_NE(isoOctree::cornerKey(pair.a, c, maxDepth), isoOctree::cornerKey(pair.b, c, maxDepth))
                << pair.a.x << "," << pair.a.y << " corner " << c;
        }
        for (int e = 0; e < 12; ++e) {
            EXPECT_NE(isoOctree::edgeKey(pair.a, e, maxDepth), isoOctree::edgeKey(pair.b, e, maxDepth))
                << pair.a.x << "," << pair.a.y << " edge " << e;
        }
    }
}

TEST(IsoOctree, NeighboursAreSameDepthCellsAcrossFacesAndEdges) {
    FieldTraverser traverser(
        unitDomain(2), [](const Octree::Vec3 &) { return 1.0; }, iso_test::uniformRule());
    Octree octree;
    build(octree, traverser);
    isoOctree::OctNode &root = octree.getRoot();
    isoOctree::OctNode *cell = &root.children[0].children[1]; // depth 2, (1, 0, 0)
    EXPECT_EQ(cell->faceNeighbor(0, 1), &root.children[1].children[0]);
    EXPECT_EQ(cell->faceNeighbor(0, 0), &root.children[0].children[0]);
    EXPECT_EQ(cell->faceNeighbor(1, 0), nullptr);
    // Edge along z at x high, y high: the cell (2, 1, 0).
    EXPECT_EQ(cell->edgeNeighbor(2, 1, 1), &root.children[1].children[2]);
    EXPECT_EQ(cell->edgeNeighbor(2, 0, 0), nullptr);
    isoOctree::NeighborCache cache;
    cache.reset(2);
    const auto &block = cache.neighborhoodOf(cell, 2);
    EXPECT_EQ(block.nodes[13], cell);
    EXPECT_EQ(block.nodes[isoOctree::NeighborCache::blockIndex(1, 1, 0)], &root.children[1].children[2]);
    EXPECT_EQ(block.nodes[isoOctree::NeighborCache::blockIndex(0, -1, 0)], nullptr);
    EXPECT_EQ(block.coord.x, 1);
    EXPECT_EQ(block.coord.depth, 2);
}

TEST(IsoOctree, LeavesAreVisitedDepthFirstWithTheirCoordinates) {
    FieldTraverser traverser(
        unitDomain(2), [](const Octree::Vec3 &) { return 1.0; },
        [](const Octree::CellInfo &cell, double) { return cell.depth == 0 || cell.x == 1; });
    Octree octree;
    build(octree, traverser);
    std::vector<std::array<int, 4>> visited;
    isoOctree::CellCoord coord;
    for (auto *leaf = isoOctree::firstLeaf(octree.getRoot(), coord); leaf; leaf = isoOctree::nextLeaf(leaf, coord)) {
        visited.push_back({coord.depth, coord.x, coord.y, coord.z});
    }
    // Children 1, 3, 5, 7 (x = 1) are split.
    ASSERT_EQ(visited.size(), 4u + 4u * 8u);
    EXPECT_EQ(visited[0], (std::array<int, 4>{1, 0, 0, 0}));
    EXPECT_EQ(visited[1], (std::array<int, 4>{2, 2, 0, 0}));
    EXPECT_EQ(visited[8], (std::array<int, 4>{2, 3, 1, 1}));
    EXPECT_EQ(visited[9], (std::array<int, 4>{1, 0, 1, 0}));
    EXPECT_EQ(visited.back(), (std::array<int, 4>{2, 3, 3, 3}));
}

} // namespace
