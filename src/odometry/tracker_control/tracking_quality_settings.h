/*
 * Gathers penalties, thresholds, time windows and switches into one plain value type. Each field
 * has a default, so an object can be made without any parameters, while from() builds one out of a
 * full parameter set. Parameters is only declared here, which keeps its header out of the files
 * that include this one.
 */
#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKING_QUALITY_SETTINGS_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKING_QUALITY_SETTINGS_H

#include <cstdint>

namespace odometry {

struct Parameters;

// What the tracking-quality estimator reads of the parameters.
struct TrackingQualitySettings {
    double maxPenalty = 7.0;
    double monitoringPenalty = 5.0;
    bool visualUpdates = true;
    bool poseTrailMatch = true;
    bool poseTrailLength = true;
    bool gravityDirection = false;
    bool dataGap = true;
    bool slidingWindowBackEnd = false;

    // Stored as float: widened to double, 0.1f is about 0.1000000015, so a comparison in double
    // does not see exactly 0.1.
    float lostThreshold = 0.1f;
    float degradedThreshold = 0.8f;
    float startThreshold = 0.5f;
    float resetMargin = 0.2f;
    float minInitSeconds = 0.0f;

    double globalPositionCheckSigma = -1.0;
    double globalPositionCheckMinDistance = -1.0;

    int visualUpdateFrameInterval = 1;
    float windowSeconds = 0.25f;
    float windowMinUpdates = 5.0f;
    float rejectTolerance = 0.5f;
    int reportedTrackCount = 5;
    double visualPenaltyRate = 1.0;

    double dataGapScale = 2.0;
    double dataGapRecoveryScale = 20.0;

    double trailMatchErrorThreshold = 0.12;
    double trailMatchSeconds = 4.5;
    double trailMatchMinLength = 15.0;
    double trailMatchJumpRatio = 0.3;
    double trailLengthFraction = 0.25;
    // Frames the trail spans when full.
    std::uint64_t expectedTrailFrames = 16;

    double gravityPenaltyRate = 0.15;
    double gravityAngleThresholdDegrees = 30.0;
    double gravityWindowSeconds = 0.5;

    // Sets expectedTrailFrames last, so neither its default of 16 nor a copied value survives; it
    // comes out as 0 or more.
    static TrackingQualitySettings from(const Parameters &parameters);
};

} // namespace odometry

#endif
