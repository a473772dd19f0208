// The record's names of the handle's settings.

#include "aft/exchange/back_end_settings.h"

#include "parameters/parameters.h"
#include "util/base/numeric_helpers.h"

namespace aft {

BackEndSettings BackEndSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    BackEndSettings settings;
    settings.warmUpLength = util::countAsInt32(slam.slamStartKeyFrames);
    settings.pipelined = slam.slamResultsWhenReady;
    settings.densePrior = slam.fullMarginalization;
    settings.visualOnly = slam.slamWithoutImu;
    settings.fixedKeyFrames = slam.slamFixedKeyFrames;
    // Wide enough that no window size or interval the record holds wraps.
    settings.sharedKeyFrameLimit =
        std::int64_t(parameters.core.cameraTrailLength) - std::int64_t(slam.slamExchangeInterval) - 1;
    settings.covisibilityThreshold = util::countAsInt32(slam.covisibilityThreshold);
    settings.slamAdjustsOnSchedule = slam.useLocalBa;
    return settings;
}

} // namespace aft
