#ifndef ORVANTA_SLAM_PIPELINE_SLAM_PIPELINE_SETTINGS_H
#define ORVANTA_SLAM_PIPELINE_SLAM_PIPELINE_SETTINGS_H

// What the classic SLAM pipeline reads of the parameters, copied at
// construction. Settings without a parameter of their own keep the defaults
// given here.

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace odometry {
struct Parameters;
}

namespace slam {

struct SlamPipelineSettings {
    // Localisation in a loaded map only: new key frames are not kept.
    bool fixedMap = false;
    bool useLandmarks = false;
    bool useAbsolutePosePrior = false;
    // A new key frame's VIO absolute prior replaces the previous key frame's.
    bool vioAbsolutePriorNewestOnly = false;
    bool detectAprilTags = false;
    bool icpEnabled = false;
    bool icpRefineOdometryLink = true;
    bool icpRefineLoopClosure = true;
    bool icpProximityLoopClosure = false;
    bool loopClosureEnabled = true;
    bool localMapTrackingEnabled = true;
    std::uint32_t trackingMinMapPoints = 50;
    std::uint32_t relocalizationMinMapPoints = 10;
    // Consecutive failures before a fixed-map session counts as lost, and
    // relocalisations without candidates before the single-shot localiser helps.
    std::uint32_t lostKeyFrameLimit = 3;
    bool globalBaOnLoopClosure = false;
    // 0: never.
    std::uint32_t globalBaEveryKeyFrames = 0;
    bool multiwayRegistrationOnLoopClosure = false;
    std::uint32_t realignKeyFrameCount = 20;
    float realignThresholdDegrees = 0.0f;
    // When clear every key frame is kept.
    bool cullRedundantKeyFrames = true;
    float keyFrameRedundancyDistance = 0.15f;
    float keyFrameRedundancyAngleDegrees = 30.0f;
    double absolutePriorStatusDistance = 30.0;
    bool reportAllMapPoints = false;
    bool keyFramePointCloudFromInput = false;
    bool storeLoopClosureLinks = true;
    float loopClosureLinkWeightScale = 3.0f;
    std::uint32_t loopClosureOptimizerSetting = 6;
    // A line on standard error for each loop closed and each relocalisation.
    bool printLoopClosures = false;
    // How far the key frame after a relocalisation, tracked against the map,
    // may land from where the relocalised key frame and the odometry put it
    // for the relocalisation to stand.
    double relocalisationConfirmMetres = 0.05;
    double relocalisationConfirmDegrees = 2.0;

    bool denseReconstruction = false;
    bool reconstructionAddsNewestKeyFrame = false;
    std::string reconstructionOutputPath;
    std::string mapLoadPath;
    bool skipMapVersionCheck = false;
    std::string mapSavePath;
    std::string mapJsonPath;
    bool finalGlobalBa = false;
    bool finalMultiwayRegistration = false;
    std::int32_t finalOptimizationRounds = 1;
    std::uint32_t droppedKeyFramesAtShutdown = 3;
    // IMU to output, for the JSON export.
    Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();

    static SlamPipelineSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
