// The record's names of the VIO map culling's settings: the window follows
// the filter's pose trail (its length, its power-of-two thinned slots and its
// stride section).

#include "aft/window/vio_map_culling_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"
#include "util/base/numeric_helpers.h"

namespace aft {

VioMapCullingSettings VioMapCullingSettings::fromParameters(const odometry::Parameters &parameters) {
    VioMapCullingSettings settings;
    parameters::copyVioMapCullingSettings(settings, parameters);
    // A record filled from configuration text has been checked already.
    if (settings.maximum < 1) {
        util::throwError("odometry.cameraTrailLength must be at least 1 for the sliding-window back end, got %d.",
                         settings.maximum);
    }
    settings.exchangeInterval = util::countAsInt32(parameters.slam.slamExchangeInterval);
    return settings;
}

} // namespace aft
