#include "slam/optimization/map_optimizer_settings.h"

#include "parameters/parameters.h"

namespace slam {

MapOptimizerSettings readMapOptimizerSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    MapOptimizerSettings s;
    s.visualOnly = p.slamWithoutImu;
    s.slidingWindowBackEnd = p.useAft;
    s.ownSolver = p.useSlidingWindowSolver;
    s.useVioAbsolutePrior = p.useVioAbsolutePrior;
    s.useAbsolutePosePrior = p.useAbsolutePosePrior;
    s.useLandmarks = p.useLandmarks;
    s.optimizeCameraTranslation = p.optimizeCameraTranslation;
    s.optimizeCameraRotation = p.optimizeCameraRotation;
    s.optimizeCameraIntrinsics = p.optimizeIntrinsics;
    s.freeIntrinsics = p.freeCameraIntrinsics;
    s.intrinsicsPriorMode = p.intrinsicsPriorMode;
    s.iterations = static_cast<std::int32_t>(p.mapOptimizerIterations);
    s.initialDamping = p.mapOptimizerInitialLambda;
    s.pixelSigma = p.noisePixelSigma;
    s.stereoDepthDivisor = p.cameraPairDistanceScale;
    s.outlierThreshold = p.outlierThresholdPixels;
    s.robustLoopClosureBase = p.robustLoopClosureBase;
    s.poseGraphScaleA = p.poseGraphPositionScale;
    s.poseGraphScaleB = p.optimizerWeightB;
    s.reducedPoseGraphScale = p.reducedPoseGraphScale;
    s.odometryLinkWeightScale = p.odometryLinkWeightScale;
    s.loopClosureWeightScale = p.loopClosureWeightScale;
    s.linkValidityLimit = p.priorOutlierThreshold;
    s.vioPriorPositionSigma = p.vioAbsolutePriorSigma;
    s.vioPriorOrientationSigma = p.vioAbsolutePriorSecondSigma;
    s.absolutePriorPositionScale = p.absolutePriorWeight;
    s.absolutePriorOrientationScale = p.absolutePriorSecondWeight;
    s.dropAbsolutePriorThirdComponent = p.absolutePriorZeroPart;
    s.verticalPriorSigma = p.verticalPriorSigma;
    // The sliding window adjusts once per frame over a short window that
    // forgets what the frames before it showed of the extrinsics.
    if (p.useAft) {
        s.extrinsicStepTranslationSigma = p.optimizeCameraTranslation ? p.extrinsicStepSigma : 0.0f;
        s.extrinsicStepRotationSigma = p.optimizeCameraRotation ? p.extrinsicStepRotationSigma : 0.0f;
    }
    return s;
}

} // namespace slam
