#ifndef ORVANTA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_SETTINGS_H
#define ORVANTA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_SETTINGS_H

// What the map optimiser reads of the parameters, copied once at
// construction.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace slam {

struct MapOptimizerSettings {
    bool visualOnly = false;
    bool slidingWindowBackEnd = false;
    bool ownSolver = false;
    bool useVioAbsolutePrior = true;
    bool useAbsolutePosePrior = false;
    bool useLandmarks = false;
    bool optimizeCameraTranslation = false;
    bool optimizeCameraRotation = false;
    bool optimizeCameraIntrinsics = false;
    bool freeIntrinsics = false;
    std::int32_t intrinsicsPriorMode = 0;
    std::int32_t iterations = 5;
    float initialDamping = 0.01f;
    float pixelSigma = 0.012f;
    float stereoDepthDivisor = 1.0f;
    float outlierThreshold = 2.0f;
    float robustLoopClosureBase = 0.001f;
    float poseGraphScaleA = 0.25f;
    float poseGraphScaleB = 0.1f;
    bool reducedPoseGraphScale = false;
    float odometryLinkWeightScale = 1.0f;
    float loopClosureWeightScale = 1.0f;
    float linkValidityLimit = 15.0f;
    float vioPriorPositionSigma = 0.02f;
    float vioPriorOrientationSigma = 0.002f;
    float absolutePriorPositionScale = 1.0f;
    float absolutePriorOrientationScale = 1.0f;
    bool dropAbsolutePriorThirdComponent = false;
    float verticalPriorSigma = 0.01f;
    // Standard deviations of a free camera's translation (metres) and
    // rotation (radians) around their values at the start of an adjustment;
    // 0 leaves that part without the prior.
    float extrinsicStepTranslationSigma = 0.0f;
    float extrinsicStepRotationSigma = 0.0f;

    // The VIO absolute prior is left out when absolute poses or landmarks
    // anchor the map instead.
    bool vioAbsolutePriorDisabledByAnchors() const {
        return useVioAbsolutePrior && (useAbsolutePosePrior || useLandmarks);
    }
};

MapOptimizerSettings readMapOptimizerSettings(const odometry::Parameters &parameters);

} // namespace slam

#endif
