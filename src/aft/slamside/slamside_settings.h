#ifndef ORVANTA_AFT_SLAMSIDE_SLAMSIDE_SETTINGS_H
#define ORVANTA_AFT_SLAMSIDE_SLAMSIDE_SETTINGS_H

// What each component of the sliding-window back end's SLAM side reads of
// the parameter record, each in its own narrow record.

#include <cstdint>
#include <string>

namespace odometry {
struct Parameters;
}

namespace aft {

struct SlamMapCullingSettings {
    bool visualOnly = false;
    float redundancyDegrees = 30.0f;
    float redundancyMetres = 0.15f;
    bool redundancyPass = false;
    // Frame numbers between two segment ends, and behind the newest frame.
    std::int32_t segmentSpacing = 4;
    std::int32_t segmentLag = 8;
    // Segment ends that carry an absolute pose prior are preferred.
    bool absolutePoseMode = false;
    // The newest key frames the redundancy pass leaves alone.
    std::int32_t protectedNewest = 4;
    float mergePathLengthMetres = 0.6f;
    // 0: no bound.
    std::int32_t maxKeyFrames = 200;
    std::int32_t agedMinObservations = 2;
    bool optimizeBeforeRecovery = true;

    static SlamMapCullingSettings fromParameters(const odometry::Parameters &parameters);
};

struct SlamResponseSettings {
    bool densePrior = false;
    bool fixedKeyFrames = false;
    // The newest key frames that may become shared (and variables of the
    // dense prior).
    std::int32_t windowDepth = 4;
    std::int32_t covisibilityThreshold = 10;
    std::int32_t exchangeInterval = 8;
    float marginalizationConstant = 1e-8f;
    // The VIO window's key-frame count.
    std::int32_t vioWindowKeyFrames = 20;

    static SlamResponseSettings fromParameters(const odometry::Parameters &parameters);
};

struct SyncSlamStepSettings {
    // Also makes SLAM's copies of key frames still in the window follow the
    // window's estimates that messages carry: an adjustment on schedule
    // around stale copies would pull the window back to them.
    bool optimizeOnSchedule = false;
    // Answers carry only the key frames SLAM moved: with the dense prior,
    // which replaces the window's, and with anchors, which go back beyond the
    // shared key frames. Otherwise every shared key frame goes back, held by
    // the window at its own estimate when SLAM did not move it.
    bool answerOnlyMovedKeyFrames = false;
    // At least 1 (refused otherwise).
    std::uint32_t loopClosureInterval = 1;
    bool loopDescriptorSearch = true;
    // The largest key-frame id gap of a loop chain.
    int loopClosureMaxIdGap = 48;
    // A realignment needs more key frames than this.
    std::uint32_t realignMinKeyFrames = 2;
    std::uint64_t realignLimit = 20;
    double realignMinDegrees = 0.0;
    bool finalBundleAdjustment = false;
    std::int32_t finalBundleAdjustmentRounds = 1;
    std::string mapSavePath;
    std::string mapJsonPath;
    // The online calibration's result is written at the end.
    bool validateCalibration = false;

    static SyncSlamStepSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace aft

#endif
