/*
 * Hands out one process-wide set of tables; after a successful fill, later callers' functions are
 * ignored.
 */
#include "util/tables/iso_surface_tables.h"

#include <mutex>

namespace util {

const IsoSurfaceTables &isoSurfaceTables(const std::function<void(IsoSurfaceTables &)> &fill) {
    static IsoSurfaceTables tables;
    static std::once_flag filled;
    std::call_once(filled, [&fill] {
        // Removes entries left by an earlier fill that threw.
        tables = IsoSurfaceTables();
        fill(tables);
    });
    return tables;
}

} // namespace util
