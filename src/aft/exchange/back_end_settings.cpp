// The record's names of the handle's settings.

#include "aft/exchange/back_end_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/numeric_helpers.h"

namespace aft {

BackEndSettings BackEndSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    BackEndSettings settings;
    settings.warmUpLength = util::countAsInt32(slam.slamStartKeyFrames);
    parameters::copyBackEndSettings(settings, parameters);
    // Wide enough that no window size or interval the record holds wraps.
    settings.sharedKeyFrameLimit =
        std::int64_t(parameters.core.cameraTrailLength) - std::int64_t(slam.slamExchangeInterval) - 1;
    settings.covisibilityThreshold = util::countAsInt32(slam.covisibilityThreshold);
    return settings;
}

} // namespace aft
