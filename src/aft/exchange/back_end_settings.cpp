// The record's names of the handle's settings.

#include "aft/exchange/back_end_settings.h"

#include "parameters/parameters.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace aft {

namespace {

// Counts the record holds unsigned, clamped to what a signed count holds.
std::int32_t signedCount(std::uint32_t value) {
    return std::int32_t(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

BackEndSettings BackEndSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    BackEndSettings settings;
    settings.warmUpLength = signedCount(slam.slamStartKeyFrames);
    settings.pipelined = slam.slamResultsWhenReady;
    settings.densePrior = slam.fullMarginalization;
    settings.visualOnly = slam.slamWithoutImu;
    settings.fixedKeyFrames = slam.slamFixedKeyFrames;
    // Wide enough that no window size or interval the record holds wraps.
    settings.sharedKeyFrameLimit =
        std::int64_t(parameters.core.cameraTrailLength) - std::int64_t(slam.slamExchangeInterval) - 1;
    settings.covisibilityThreshold = signedCount(slam.covisibilityThreshold);
    return settings;
}

} // namespace aft
