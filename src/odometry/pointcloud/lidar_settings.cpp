/*
 * Builds the lidar settings from the parameters and refuses values the sweep processing cannot
 * use.
 */
#include "odometry/pointcloud/lidar_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"

namespace odometry {

LidarSettings LidarSettings::fromParameters(const Parameters &parameters) {
    LidarSettings s;
    // The step advances the column walk over the grid, which would never end with zero.
    if (parameters.core.lidarPointStride == 0) util::throwError("lidarPointStride must be at least 1.");
    s.columnStep = int(parameters.core.lidarPointStride);
    const std::vector<double> &sector = parameters.core.lidarExclusionSector;
    if (sector.size() == 2) {
        util::throwError("lidarExclusionSector needs three values: start and end angle (degrees) and radius (m).");
    }
    // An empty list leaves the sector off; values after the third are ignored.
    if (sector.size() >= 3) {
        s.hasExclusionSector = true;
        s.sectorStartDegrees = float(sector[0]);
        s.sectorEndDegrees = float(sector[1]);
        s.sectorRadius = sector[2];
    }
    parameters::copyLidarSettings(s, parameters);
    // Throwing here, before the return, means no caller receives settings made with a negative
    // window.
    if (parameters.tracker.normalWindow < 0) util::throwError("normalWindow must not be negative.");
    return s;
}

} // namespace odometry
