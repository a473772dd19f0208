/*
 * Derives the iso-surface case tables from one rule on a square. Square cases come first, with
 * both ways of joining an ambiguous face; each cube case then collects the segments of its six
 * faces and chains them into loops. The order in fill matters, since cubeSegments reads the
 * resolved square cases.
 */
#include "reconstruction/iso/cube_tables.h"

#include <array>

namespace isoOctree {
namespace {

// Square corner q = u + 2v; edge s walks from the first to the second corner.
constexpr std::array<std::array<int, 2>, 4> SQUARE_EDGE_CORNERS = {{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};

// Cube corner at each square corner q. Faces 2 and 3 list the high z corners first, so that u
// cross v points up the face's axis on all six faces; cubeSegments can then choose the direction
// from the side alone.
constexpr std::array<std::array<int, 4>, 6> FACE_CORNERS = {{
    {0, 2, 4, 6},
    {1, 3, 5, 7},
    {4, 5, 0, 1},
    {6, 7, 2, 3},
    {0, 1, 2, 3},
    {4, 5, 6, 7},
}};

// Cube edge under each square edge, in the walk order of SQUARE_EDGE_CORNERS; it must change
// together with FACE_CORNERS. On face 0, square edge 1 joins corners 2 and 6, which is cube edge
// 10.
constexpr std::array<std::array<int, 4>, 6> FACE_EDGES = {{
    {4, 10, 6, 8},
    {5, 11, 7, 9},
    {2, 9, 0, 8},
    {3, 11, 1, 10},
    {0, 5, 1, 4},
    {2, 7, 3, 6},
}};

using SquareCase = util::IsoSurfaceTables::SquareCase;

// A closed walk enters and leaves the set corners equally often, so both lists have `fromCount`
// entries. Case 1, with only corner 0 set, is entered on edge 3 and left on edge 0, giving segment
// {3, 0}.
SquareCase squareCaseFromRule(int squareCase) {
    std::array<int, 4> fromEdges{}, toEdges{};
    int fromCount = 0, toCount = 0;
    for (int s = 0; s < 4; ++s) {
        const bool startBelow = ((squareCase >> SQUARE_EDGE_CORNERS[s][0]) & 1) != 0;
        const bool endBelow = ((squareCase >> SQUARE_EDGE_CORNERS[s][1]) & 1) != 0;
        if (!startBelow && endBelow) fromEdges[fromCount++] = s;
        if (startBelow && !endBelow) toEdges[toCount++] = s;
    }
    SquareCase result;
    result.count = fromCount;
    for (int k = 0; k < fromCount; ++k) result.segments[k] = {fromEdges[k], toEdges[k]};
    return result;
}

// The square edges' common corner.
int sharedSquareCorner(int a, int b) {
    for (int ca : SQUARE_EDGE_CORNERS[a])
        for (int cb : SQUARE_EDGE_CORNERS[b])
            if (ca == cb) return ca;
    return -1;
}

void fillSquareCases(util::IsoSurfaceTables &tables) {
    for (int q = 0; q < 16; ++q) {
        tables.squareCases[q] = squareCaseFromRule(q);
        tables.resolvedSquareCases[q] = tables.squareCases[q];
        tables.resolvedSquareCases[q + 16] = tables.squareCases[q];
        const SquareCase &plain = tables.squareCases[q];
        if (plain.count != 2) continue;
        SquareCase other;
        other.count = 2;
        other.segments[0] = {plain.segments[0][0], plain.segments[1][1]};
        other.segments[1] = {plain.segments[1][0], plain.segments[0][1]};
        const int corner = sharedSquareCorner(plain.segments[0][0], plain.segments[0][1]);
        const bool cornerBelow = ((q >> corner) & 1) != 0;
        // With the face bit clear the two set corners are cut off from each other, with it set
        // they are joined. Case 9 is {1, 0}, {3, 2}, which joins corners 0 and 3, so it stays at
        // 25 and the swapped pair {1, 2}, {3, 0} goes to 9.
        tables.resolvedSquareCases[cornerBelow ? q + 16 : q] = other;
    }
}

std::vector<CubeTables::Segment> cubeSegments(const util::IsoSurfaceTables &tables, int cornerMask, int faceBits) {
    std::vector<CubeTables::Segment> segments;
    for (int f = 0; f < 6; ++f) {
        const int squareCase = CubeTables::faceCase(cornerMask, f) + (((faceBits >> f) & 1) != 0 ? 16 : 0);
        const SquareCase &entry = tables.resolvedSquareCases[squareCase];
        for (int k = 0; k < entry.count; ++k) {
            const int from = CubeTables::squareToCubeEdge(f, entry.segments[k][0]);
            const int to = CubeTables::squareToCubeEdge(f, entry.segments[k][1]);
            // The square's walk runs the other way round on low faces.
            if (f % 2 == 1) {
                segments.push_back({from, to});
            } else {
                segments.push_back({to, from});
            }
        }
    }
    return segments;
}

} // namespace

int CubeTables::faceCase(int cornerMask, int face) {
    int result = 0;
    for (int q = 0; q < 4; ++q)
        if (((cornerMask >> FACE_CORNERS[face][q]) & 1) != 0) result |= 1 << q;
    return result;
}

int CubeTables::squareToCubeEdge(int face, int squareEdge) { return FACE_EDGES[face][squareEdge]; }

// Matches segments by either end, whatever their direction. For corner mask 1 the segments {4, 8},
// {8, 0}, {0, 4} give the loop 4, 8, 0; the last open end is the first edge again and isn't
// stored.
std::vector<CubeTables::Loop> CubeTables::chainLoops(std::vector<Segment> segments) {
    std::vector<Loop> loops;
    auto takeAt = [&segments](std::size_t index) {
        Segment taken = segments[index];
        segments[index] = segments.back();
        segments.pop_back();
        return taken;
    };
    while (!segments.empty()) {
        const Segment first = takeAt(0);
        Loop loop{first[0]};
        auto openEnd = first[1];
        bool found = true;
        while (found) {
            found = false;
            for (std::size_t k = segments.size(); k-- > 0;) {
                if (segments[k][0] != openEnd && segments[k][1] != openEnd) continue;
                const Segment next = takeAt(k);
                loop.push_back(openEnd);
                openEnd = next[0] == openEnd ? next[1] : next[0];
                found = true;
                break;
            }
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

void CubeTables::fill(util::IsoSurfaceTables &tables) {
    fillSquareCases(tables);
    tables.configurations.clear();
    tables.configurationIndex.assign(CELL_MASK_COUNT, -1);
    for (int m = 0; m < 256; ++m) {
        tables.cubeFaceSegments[m] = cubeSegments(tables, m, 0);
        std::vector<int> ambiguous, free;
        for (int f = 0; f < 6; ++f) {
            if (tables.squareCases[faceCase(m, f)].count == 2) {
                ambiguous.push_back(f);
            } else {
                free.push_back(f);
            }
        }
        // Each combination of ambiguous bits gets its own configuration, shared by all settings of
        // the other face bits: two ambiguous faces give 4 entries with 16 masks each, which
        // together fill all 64 face-bit settings.
        for (int k = 0; k < (1 << ambiguous.size()); ++k) {
            int bits = 0;
            for (std::size_t t = 0; t < ambiguous.size(); ++t)
                if (((k >> t) & 1) != 0) bits |= 1 << ambiguous[t];
            const auto entry = std::int32_t(tables.configurations.size());
            tables.configurations.push_back(chainLoops(cubeSegments(tables, m, bits)));
            for (int c = 0; c < (1 << free.size()); ++c) {
                int freeBits = 0;
                for (std::size_t t = 0; t < free.size(); ++t)
                    if (((c >> t) & 1) != 0) freeBits |= 1 << free[t];
                tables.configurationIndex[std::size_t(((bits | freeBits) << 8) | m)] = entry;
            }
        }
    }
}

const util::IsoSurfaceTables &CubeTables::build() { return util::isoSurfaceTables(&CubeTables::fill); }

} // namespace isoOctree
