/*
 * Checks the lookup tables that turn a cube's corner signs into closed loops of crossed edges. A
 * mask holds the eight corner bits lowest, a set bit meaning below, and six face-centre bits from
 * bit 8 up. Hand-picked masks are compared with exact edge lists, while sweeps over the masks
 * check index ranges and edge use. The steps beneath the loops, pairing crossings on a square and
 * chaining segments, are checked on their own.
 */
#include "reconstruction/iso/cube_numbering.h"
#include "reconstruction/iso/cube_tables.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using isoOctree::CubeTables;
using Loops = std::vector<CubeTables::Loop>;

const util::IsoSurfaceTables &tables() { return CubeTables::build(); }

TEST(CubeTables, ResolvedCasesAreTheDistinctCubeConfigurations) {
    EXPECT_EQ(tables().configurations.size(), std::size_t(CubeTables::RESOLVED_CASE_COUNT));
    ASSERT_EQ(tables().configurationIndex.size(), std::size_t(CubeTables::CELL_MASK_COUNT));
    for (std::int32_t entry : tables().configurationIndex) {
        ASSERT_GE(entry, 0);
        ASSERT_LT(entry, CubeTables::RESOLVED_CASE_COUNT);
    }
}

TEST(CubeTables, LoopsWindAwayFromTheCornersBelow) {
    struct Case {
        int mask;
        Loops loops;
    };
    // Loops compare element by element, so the starting edge matters as well as the direction.
    // Mask 254 is the complement of 1 and runs the same triangle backwards. In 105 (corners 0, 3,
    // 5, 6) every face is ambiguous: clear centre bits cut off each low corner, set ones cut off
    // the four high corners instead.
    const Case cases[] = {
        {1, {{4, 8, 0}}},
        {254, {{8, 4, 0}}},
        {3, {{4, 8, 9, 5}}},
        {129, {{4, 8, 0}, {7, 3, 11}}},
        {105, {{6, 10, 3}, {0, 4, 8}, {1, 5, 11}, {7, 9, 2}}},
        {105 | 0x3F00, {{4, 10, 1}, {3, 7, 11}, {0, 5, 9}, {2, 6, 8}}},
        {0, {}},
        {255, {}},
        {0x3FFF, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(CubeTables::loops(tables(), c.mask), c.loops) << "mask " << c.mask;
}

TEST(CubeTables, SquareCasesPairCrossingsInWalkOrder) {
    using Segment = util::IsoSurfaceTables::Segment;
    const auto &square = tables().squareCases;
    EXPECT_EQ(square[1].count, 1);
    EXPECT_EQ(square[1].segments[0], (Segment{3, 0}));
    EXPECT_EQ(square[5].segments[0], (Segment{2, 0}));
    EXPECT_EQ(square[14].segments[0], (Segment{0, 3}));
    EXPECT_EQ(square[0].count, 0);
    EXPECT_EQ(square[15].count, 0);
    const auto &resolved = tables().resolvedSquareCases;
    // Bit 4 is the face centre, so 22 is 6 + 16 and 25 is 9 + 16. Setting it keeps each segment's
    // start and swaps the ends, joining the two low corners instead of separating them.
    EXPECT_EQ(resolved[6].segments, (std::array<Segment, 2>{{{0, 1}, {2, 3}}}));
    EXPECT_EQ(resolved[9].segments, (std::array<Segment, 2>{{{1, 2}, {3, 0}}}));
    EXPECT_EQ(resolved[22].segments, (std::array<Segment, 2>{{{0, 3}, {2, 1}}}));
    EXPECT_EQ(resolved[25].segments, (std::array<Segment, 2>{{{1, 0}, {3, 2}}}));
}

TEST(CubeTables, FaceCentreBitsMatterOnlyOnAmbiguousFaces) {
    // No ambiguous face: one entry whatever the face bits.
    std::set<std::int32_t> plain, ambiguous;
    for (int bits = 0; bits < 64; ++bits) {
        // Corners 0 and 1 share an edge, so no face of mask 3 has a diagonal pair.
        plain.insert(tables().configurationIndex[std::size_t(bits << 8 | 3)]);
        ambiguous.insert(tables().configurationIndex[std::size_t(bits << 8 | 105)]);
    }
    EXPECT_EQ(plain.size(), 1u);
    EXPECT_EQ(ambiguous.size(), 64u);
}

TEST(CubeTables, EveryCrossingEdgeLiesOnExactlyOneLoop) {
    for (int mask = 0; mask < CubeTables::CELL_MASK_COUNT; ++mask) {
        // A multiset, so that an edge shared by two loops counts twice and fails.
        std::multiset<int> used;
        for (const auto &loop : CubeTables::loops(tables(), mask)) {
            std::set<int> inLoop(loop.begin(), loop.end());
            ASSERT_EQ(inLoop.size(), loop.size()) << "edge twice in a loop of mask " << mask;
            used.insert(loop.begin(), loop.end());
        }
        for (int e = 0; e < isoOctree::CUBE_EDGES; ++e) {
            // Face bits are masked off: they change how crossings are paired, not which edges
            // cross.
            const std::size_t expected = isoOctree::edgeHasCrossing(mask & 0xFF, e) ? 1 : 0;
            ASSERT_EQ(used.count(e), expected) << "edge " << e << " of mask " << mask;
        }
    }
}

TEST(CubeTables, ChainLoopsFollowsTheSegments) {
    EXPECT_EQ(CubeTables::chainLoops({{4, 8}, {8, 0}, {0, 4}}), (Loops{{4, 8, 0}}));
    EXPECT_EQ(CubeTables::chainLoops({}), Loops{});
}

TEST(CubeTables, FaceCasesReadTheFaceCornersInSquareOrder) {
    // Face 2 (y low) has square corners 4, 5, 0, 1.
    EXPECT_EQ(CubeTables::faceCase(1 << 4, 2), 1);
    // Cube corner 1 comes last in that order, hence bit 3, value 8.
    EXPECT_EQ(CubeTables::faceCase(1 << 1, 2), 8);
    EXPECT_EQ(CubeTables::squareToCubeEdge(3, 1), 11);
}

} // namespace
