#ifndef ORVANTA_RECONSTRUCTION_ISO_CUBE_TABLES_H
#define ORVANTA_RECONSTRUCTION_ISO_CUBE_TABLES_H

// Marching-squares and marching-cubes cases of the iso-surface extraction,
// derived once per process from the square rule so that a cube's polygons
// are exactly the loops of the segments on its six faces. Ambiguous faces are
// resolved by the cell's face-centre bits, so cube cases are indexed by the
// 14-bit cell mask.

#include "util/tables/iso_surface_tables.h"

#include <cstdint>
#include <vector>

namespace isoOctree {

class CubeTables {
public:
    using Segment = util::IsoSurfaceTables::Segment;
    using Loop = util::IsoSurfaceTables::Loop;

    // Number of distinct cube cases once ambiguous faces are resolved.
    static constexpr int RESOLVED_CASE_COUNT = 656;
    static constexpr int CELL_MASK_COUNT = 1 << 14;

    // The filled tables; the first call builds them, concurrent first calls
    // wait for that one.
    static const util::IsoSurfaceTables &build();

    // The loops of a cell with this 14-bit mask.
    static const std::vector<Loop> &loops(const util::IsoSurfaceTables &tables, std::int32_t cellMask) {
        return tables.configurations[std::size_t(tables.configurationIndex[std::size_t(cellMask & 0x3FFF)])];
    }

    // The square case of face `face`: bit q set when the cube corner of
    // square corner q is set in `cornerMask`.
    static int faceCase(int cornerMask, int face);
    static int squareToCubeEdge(int face, int squareEdge);

    // Joins segments (pairs of cube edges, from and to) into loops.
    static std::vector<Loop> chainLoops(std::vector<Segment> segments);

    // Fills `tables` from scratch; what build() runs once.
    static void fill(util::IsoSurfaceTables &tables);
};

} // namespace isoOctree

#endif
