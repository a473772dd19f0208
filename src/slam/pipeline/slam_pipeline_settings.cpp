// The record's names of the pipeline's settings.

#include "slam/pipeline/slam_pipeline_settings.h"

#include "parameters/parameters.h"

namespace slam {

SlamPipelineSettings SlamPipelineSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SlamPipelineSettings settings;
    settings.fixedMap = slam.fixedMap;
    settings.useLandmarks = slam.useLandmarks;
    settings.useAbsolutePosePrior = slam.useAbsolutePosePrior;
    settings.vioAbsolutePriorNewestOnly = slam.vioAbsolutePriorNewestOnly;
    settings.detectAprilTags = slam.useAprilTags;
    settings.icpEnabled = slam.icpEnabled;
    settings.icpRefineOdometryLink = slam.icpRefineVio;
    settings.icpRefineLoopClosure = slam.icpRelocalization;
    settings.icpProximityLoopClosure = slam.icpProximityDetection;
    settings.loopClosureEnabled = slam.loopClosureEnabled;
    settings.localMapTrackingEnabled = slam.localMapTrackingEnabled;
    settings.trackingMinMapPoints = slam.localMapTrackingMinMatches;
    settings.relocalizationMinMapPoints = slam.relocalizationMinMatches;
    settings.lostKeyFrameLimit = slam.lostKeyFrameLimit;
    settings.globalBaOnLoopClosure = slam.globalBaAfterLoop;
    settings.globalBaEveryKeyFrames = slam.globalBaEveryNth;
    settings.multiwayRegistrationOnLoopClosure = slam.multiwayRegistration;
    settings.realignKeyFrameCount = slam.realignSteps;
    settings.realignThresholdDegrees = slam.realignMinAngle;
    settings.cullRedundantKeyFrames = slam.cullRedundantKeyFrames;
    settings.keyFrameRedundancyDistance = slam.redundancyDistance;
    settings.keyFrameRedundancyAngleDegrees = slam.redundancyAngle;
    settings.absolutePriorStatusDistance = slam.maxResultDistance;
    settings.reportAllMapPoints = slam.outputAllMapPoints;
    settings.storeLoopClosureLinks = slam.addLoopClosureLinks;
    settings.loopClosureLinkWeightScale = slam.loopClosureInformationScale;
    settings.loopClosureOptimizerSetting = slam.loopClosureWindow;
    settings.printLoopClosures = slam.printLoopClosures;
    settings.denseReconstruction = slam.useReconstruction;
    settings.reconstructionAddsNewestKeyFrame = slam.reconstructionTexture;
    settings.reconstructionOutputPath = slam.meshSavePath;
    settings.mapLoadPath = slam.mapLoadPath;
    settings.skipMapVersionCheck = slam.ignoreMapVersion;
    settings.mapSavePath = slam.mapSavePath;
    settings.mapJsonPath = slam.mapJsonPath;
    settings.finalGlobalBa = slam.finalBa;
    settings.finalMultiwayRegistration = slam.finalMultiwayRegistration;
    settings.finalOptimizationRounds = slam.finalBaRounds;
    settings.droppedKeyFramesAtShutdown = slam.finalRemoveNewestKeyFrames;
    settings.outputTransform = Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());
    return settings;
}

} // namespace slam
