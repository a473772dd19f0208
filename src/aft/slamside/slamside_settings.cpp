// The record's names of the SLAM side's settings.

#include "aft/slamside/slamside_settings.h"

#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/base/numeric_helpers.h"

#include <algorithm>
#include <limits>

namespace aft {

SlamMapCullingSettings SlamMapCullingSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SlamMapCullingSettings settings;
    settings.visualOnly = slam.slamWithoutImu;
    settings.redundancyDegrees = slam.redundancyAngle;
    settings.redundancyMetres = slam.redundancyDistance;
    settings.redundancyPass = slam.slamCulling;
    settings.segmentSpacing = util::countAsInt32(slam.slamCullingFrameMargin);
    settings.segmentLag = util::countAsInt32(slam.slamSegmentLag);
    settings.absolutePoseMode = slam.useAbsolutePosePrior;
    settings.protectedNewest = util::countAsInt32(slam.localBaKeyFrames);
    settings.mergePathLengthMetres = slam.slamCullingRatio;
    settings.maxKeyFrames = util::countAsInt32(slam.maxKeyFrames);
    settings.agedMinObservations = slam.mapPointMinObservations;
    settings.optimizeBeforeRecovery = slam.optimizeBeforeVioFactorRecovery;
    return settings;
}

SlamResponseSettings SlamResponseSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SlamResponseSettings settings;
    settings.densePrior = slam.fullMarginalization;
    settings.fixedKeyFrames = slam.slamFixedKeyFrames;
    settings.windowDepth = util::countAsInt32(slam.localBaKeyFrames);
    settings.covisibilityThreshold = util::countAsInt32(slam.covisibilityThreshold);
    settings.exchangeInterval = util::countAsInt32(slam.slamExchangeInterval);
    settings.marginalizationConstant = slam.marginalizationEpsilon;
    settings.vioWindowKeyFrames = parameters.core.cameraTrailLength;
    return settings;
}

SyncSlamStepSettings SyncSlamStepSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SyncSlamStepSettings settings;
    settings.optimizeOnSchedule = slam.useLocalBa;
    settings.answerOnlyMovedKeyFrames = slam.fullMarginalization || slam.slamFixedKeyFrames;
    settings.loopClosureInterval = slam.slamStepInterval;
    // A record filled from configuration text has been checked already.
    if (settings.loopClosureInterval == 0) {
        util::throwError("slam.useAft with slam.useSlam requires slam.slamStepInterval > 0");
    }
    settings.loopDescriptorSearch = slam.loopClosureDescriptorSearch;
    const long long gap = static_cast<long long>(slam.loopClosureIdGapFactor) * slam.slamExchangeInterval;
    settings.loopClosureMaxIdGap = static_cast<int>(std::min<long long>(gap, std::numeric_limits<int>::max()));
    settings.realignMinKeyFrames = slam.slamStartKeyFrames;
    settings.realignLimit = slam.realignSteps;
    settings.realignMinDegrees = slam.realignMinAngle;
    settings.finalBundleAdjustment = slam.finalBa;
    settings.finalBundleAdjustmentRounds = slam.finalBaRounds;
    settings.mapSavePath = slam.mapSavePath;
    settings.mapJsonPath = slam.mapJsonPath;
    settings.validateCalibration = !slam.calibrationResultPath.empty() && !parameters.calibrationJson.empty() &&
                                   (slam.optimizeCameraTranslation || slam.optimizeCameraRotation);
    return settings;
}

} // namespace aft
