#include "odometry/tracker_control/tracking_quality_settings.h"

#include "parameters/parameters.h"

#include <algorithm>

namespace odometry {

TrackingQualitySettings TrackingQualitySettings::from(const Parameters &parameters) {
    const auto &c = parameters.core;
    TrackingQualitySettings s;
    s.maxPenalty = c.trackingQualityMaxPenalty;
    s.monitoringPenalty = c.monitoringPenalty;
    s.visualUpdates = c.trackingQualityVisualUpdates;
    s.poseTrailMatch = c.trackingQualityPoseTrailMatch;
    s.poseTrailLength = c.trackingQualityPoseTrailLength;
    s.gravityDirection = c.trackingQualityGravityDirection;
    s.dataGap = c.trackingQualityDataGap;
    s.slidingWindowBackEnd = parameters.slam.useAft;
    s.lostThreshold = c.trackingQualityLostThreshold;
    s.degradedThreshold = c.trackingQualityDegradedThreshold;
    s.startThreshold = c.trackingQualityRecoverThreshold;
    s.resetMargin = c.trackingQualityResetMargin;
    s.minInitSeconds = c.trackingQualityInitSeconds;
    s.globalPositionCheckSigma = c.lostGlobalPositionSigmas;
    s.globalPositionCheckMinDistance = c.lostGlobalPositionMinDistance;
    s.visualUpdateFrameInterval = c.visualUpdateEveryNthFrame;
    s.windowSeconds = c.trackingQualityWindowSeconds;
    s.windowMinUpdates = c.trackingQualityWindowFrames;
    s.rejectTolerance = c.trackingQualityVisualUpdateTolerance;
    s.reportedTrackCount = c.visualUpdateMaxAccepted;
    s.visualPenaltyRate = c.trackingQualityVisualUpdatePenaltyRate;
    s.dataGapScale = c.trackingQualityDataGapScale;
    s.dataGapRecoveryScale = c.trackingQualityDataGapRecovery;
    s.trailMatchErrorThreshold = c.trackingQualityTrailMatchThreshold;
    s.trailMatchSeconds = c.trackingQualityTrailMatchSeconds;
    s.trailMatchMinLength = c.trackingQualityTrailMatchMinLength;
    s.trailMatchJumpRatio = c.trackingQualityTrailJumpRatio;
    s.trailLengthFraction = c.trackingQualityTrailLengthRatio;
    const long long frames = static_cast<long long>(c.trailStride - 1) * c.trailStrideSlots + c.cameraTrailLength -
                             c.stateExtraPointCount - c.trailSparseSlots;
    s.expectedTrailFrames = static_cast<std::uint64_t>(std::max(0LL, frames));
    s.gravityPenaltyRate = c.trackingQualityGravityPenaltyRate;
    s.gravityAngleThresholdDegrees = c.trackingQualityGravityMaxAngle;
    s.gravityWindowSeconds = c.trackingQualityGravityWindowSeconds;
    return s;
}

} // namespace odometry
