// The record's names of the VIO map culling's settings: the window follows
// the filter's pose trail (its length, its power-of-two thinned slots and its
// stride section).

#include "aft/window/vio_map_culling_settings.h"

#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/base/numeric_helpers.h"

namespace aft {

VioMapCullingSettings VioMapCullingSettings::fromParameters(const odometry::Parameters &parameters) {
    VioMapCullingSettings settings;
    settings.maximum = parameters.core.cameraTrailLength;
    // A record filled from configuration text has been checked already.
    if (settings.maximum < 1) {
        util::throwError("odometry.cameraTrailLength must be at least 1 for the sliding-window back end, got %d.",
                         settings.maximum);
    }
    settings.rulerDepth = parameters.core.trailSparseSlots;
    settings.thinningProtected = parameters.core.trailStrideSlots;
    settings.thinningModulus = parameters.core.trailStride;
    settings.fixedKeyFrames = parameters.slam.slamFixedKeyFrames;
    settings.densePrior = parameters.slam.fullMarginalization;
    settings.exchangeInterval = util::countAsInt32(parameters.slam.slamExchangeInterval);
    settings.redundantWithinMetres = parameters.slam.vioRedundancyDistance;
    settings.redundantWithinDegrees = parameters.slam.redundancyAngle;
    return settings;
}

} // namespace aft
