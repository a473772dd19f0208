#ifndef ORVANTA_UTIL_TABLES_ISO_SURFACE_TABLES_H
#define ORVANTA_UTIL_TABLES_ISO_SURFACE_TABLES_H

// Case tables of the iso-surface extraction. They exist empty for the whole
// process and are filled once, by the extraction, before their first use;
// afterwards they are only read, from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace util {

struct IsoSurfaceTables {
    using EdgeIndex = std::int32_t;
    using Segment = std::array<EdgeIndex, 2>; // from edge, to edge
    using Loop = std::vector<EdgeIndex>;

    // Zero to two segments of one square corner configuration.
    struct SquareCase {
        std::int32_t count = 0;
        std::array<Segment, 2> segments{};
    };

    // Per cube corner configuration: the segments on the cube's faces.
    std::array<std::vector<Segment>, 256> cubeFaceSegments;
    // Per square corner configuration.
    std::array<SquareCase, 16> squareCases;
    // Square cases with the ambiguous ones resolved both ways.
    std::array<SquareCase, 32> resolvedSquareCases;
    // Cube configurations, each a list of loops; sized by the builder.
    std::vector<std::vector<Loop>> configurations;
    // Per 14-bit cell mask (face-centre bits << 8 | corner bits), the number
    // of its entry in `configurations`; sized by the builder.
    std::vector<std::int32_t> configurationIndex;
};

// The tables after `fill` has run on them. `fill` runs exactly once per
// process, however many threads ask at the same time; every caller returns
// only once it has finished. If it throws, the tables are cleared and the
// next call fills them anew.
const IsoSurfaceTables &isoSurfaceTables(const std::function<void(IsoSurfaceTables &)> &fill);

} // namespace util

#endif
