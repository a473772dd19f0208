// The gaps beyond a grid tag's edges that its corners' tips are fitted
// within: the grid's spacing towards its neighbours, the smallest plausible
// gap towards the grid's outline and wherever the grid is not known.

#include "calibration/calibration_pattern/tag_grid_growth.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using calibcore::AprilGridLayout;
using calibcore::LEAST_TAG_GAP;

struct SurroundingsCase {
    const char *name;
    AprilGridLayout layout;
    int id;
    std::array<double, 4> gaps; // beyond the edges from corner k to corner k + 1
};

// Corners in the grid's order (origin, +x, far, +y): edge 0 faces the row
// before, edge 1 the next column, edge 2 the next row, edge 3 the column
// before.
const SurroundingsCase CASES[] = {
    {"origin tag of a 4 x 3 grid", {4, 3, 0.3}, 0, {LEAST_TAG_GAP, 0.3, 0.3, LEAST_TAG_GAP}},
    {"inner tag", {4, 3, 0.3}, 5, {0.3, 0.3, 0.3, 0.3}},
    {"last tag", {4, 3, 0.3}, 11, {0.3, LEAST_TAG_GAP, LEAST_TAG_GAP, 0.3}},
    {"last tag of the first row", {4, 3, 0.3}, 3, {LEAST_TAG_GAP, LEAST_TAG_GAP, 0.3, 0.3}},
    {"lone tag", {1, 1, 0.3}, 0, {LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP}},
    {"spacing under the smallest plausible", {3, 3, 0.1}, 0, {0.1, 0.1, 0.1, 0.1}},
    {"wide spacing", {3, 3, 0.5}, 2, {LEAST_TAG_GAP, LEAST_TAG_GAP, 0.5, 0.5}},
    {"layout not known", {}, 0, {LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP}},
    {"id past the grid", {4, 3, 0.3}, 12, {LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP}},
    {"negative id", {4, 3, 0.3}, -1, {LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP}},
};

TEST(TagEdgeSurroundings, TheGridsSpacingTowardsNeighboursAndTheLeastGapTowardsItsOutline) {
    for (const SurroundingsCase &c : CASES) {
        const calibcore::TagEdgeSurroundings around = calibcore::edgeSurroundings(c.id, c.layout);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(around.gap[k], c.gaps[k]) << c.name << ", edge " << k;
    }
}

} // namespace
