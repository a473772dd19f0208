// The record's names of the SLAM side's settings.

#include "aft/slamside/slamside_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"
#include "util/base/numeric_helpers.h"

#include <algorithm>
#include <limits>

namespace aft {

// Turns the wide parameter record into the narrow ones the SLAM side reads. Each function starts
// from the struct's defaults, runs a shared copy helper, then assigns the fields that need
// converting or deriving, so these assignments win over the copy. localBaKeyFrames feeds both
// protectedNewest and windowDepth, so changing it shifts culling and sharing together.
SlamMapCullingSettings SlamMapCullingSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SlamMapCullingSettings settings;
    parameters::copySlamMapCullingSettings(settings, parameters);
    settings.segmentSpacing = util::countAsInt32(slam.slamCullingFrameMargin);
    settings.segmentLag = util::countAsInt32(slam.slamSegmentLag);
    settings.protectedNewest = util::countAsInt32(slam.localBaKeyFrames);
    settings.maxKeyFrames = util::countAsInt32(slam.maxKeyFrames);
    return settings;
}

SlamResponseSettings SlamResponseSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SlamResponseSettings settings;
    parameters::copySlamResponseSettings(settings, parameters);
    settings.windowDepth = util::countAsInt32(slam.localBaKeyFrames);
    settings.covisibilityThreshold = util::countAsInt32(slam.covisibilityThreshold);
    // Also limits the shared key frames: a window of 20 and an interval of 8 leave 20 - 8 - 1 =
    // 11.
    settings.exchangeInterval = util::countAsInt32(slam.slamExchangeInterval);
    return settings;
}

SyncSlamStepSettings SyncSlamStepSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SyncSlamStepSettings settings;
    parameters::copySyncSlamStepSettings(settings, parameters);
    settings.answerOnlyMovedKeyFrames = slam.fullMarginalization || slam.slamFixedKeyFrames;
    // A record filled from configuration text has been checked already.
    if (settings.loopClosureInterval == 0) {
        util::throwError("slam.useAft with slam.useSlam requires slam.slamStepInterval > 0");
    }
    // Widened before multiplying, then capped at the int maximum: a factor of 6 and an interval of
    // 8 give 48, while 100000 times 100000 gives 2147483647.
    const long long gap = static_cast<long long>(slam.loopClosureIdGapFactor) * slam.slamExchangeInterval;
    settings.loopClosureMaxIdGap = static_cast<int>(std::min<long long>(gap, std::numeric_limits<int>::max()));
    // Needs a result path, a calibration and at least one optimised camera part, otherwise the
    // shutdown skips validation.
    settings.validateCalibration = !slam.calibrationResultPath.empty() && !parameters.calibrationJson.empty() &&
                                   (slam.optimizeCameraTranslation || slam.optimizeCameraRotation);
    return settings;
}

} // namespace aft
