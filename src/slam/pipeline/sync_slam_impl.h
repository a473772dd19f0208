#ifndef ORVANTA_SLAM_PIPELINE_SYNC_SLAM_IMPL_H
#define ORVANTA_SLAM_PIPELINE_SYNC_SLAM_IMPL_H

// The classic SLAM pipeline: every input becomes a key frame that is
// localised against the map (relocalised when lost, loop-checked while
// tracking), committed, optimised, culled and reported back. A saved map may
// be loaded at construction; the map is finished and saved when the
// pipeline is destroyed. Its sources split by job: construction and
// shutdown, the step, localisation and loops, the key-frame decision, the
// result.

#include "slam/landmarks/april_tag.h"
#include "slam/mapping/deduplicator.h"
#include "slam/mapping/key_frame_creator.h"
#include "slam/mapping/map_culling.h"
#include "slam/mapping/map_search.h"
#include "slam/mapping/merge_undo.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/pipeline/map_recorder.h"
#include "slam/pipeline/slam_pipeline_settings.h"
#include "slam/pipeline/sync_slam.h"
#include "slam/pipeline/sync_slam_base.h"
#include "slam/registration/icp.h"
#include "slam/registration/multiway_registration.h"
#include "slam/relocalization/landmark_localizer.h"
#include "slam/relocalization/localizer.h"
#include "slam/relocalization/loop_closure_result.h"
#include "slam/relocalization/re_recognition.h"

#include "reconstruction/worker/reconstruction.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace slam {

class SyncSlamImpl : public SyncSlam, public SyncSlamBase {
public:
    // The session's mapper callback, when it has one, calls for a mapper.
    // Fails with the refusals of missing parts and of a loaded map.
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters &parameters, const Slam::Input &firstInput,
                                           bool sessionHasMapperCallback, DebugPublisher *debugPublisher,
                                           const SlamParts &parts);

    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput, bool sessionHasMapperCallback,
                 DebugPublisher *debugPublisher, const SlamParts &parts);
    // Finishes and saves the map; reports failures as error lines, never throws.
    ~SyncSlamImpl() override;

    bool step(const Slam::Input &input, Slam::Result &result) override;

    // For inspection.
    Map &slamMap() { return *map; }
    bool isTracking() const { return tracking; }
    bool wasEverLocalised() const { return everLocalised; }
    unsigned nextNewMapPointId() const { return nextMapPointId; }

private:
    // What one step learns as it goes, handed from stage to stage.
    struct StepState {
        // The map's new key frame, and the newest one before it (null when
        // none, or once it was removed).
        KeyFrame *pending = nullptr;
        KeyFrame *previous = nullptr;
        const Camera *firstCamera = nullptr;
        // The first VIO image, for the stages' debug views; null without one.
        const cv::Mat *frameImage = nullptr;
        bool icpApplicable = false;
        bool icpRan = false;
        ICP::Result icpResult;
        LoopClosureResult loopResult;
        bool landmarkLocalised = false;
        // A loop closure or relocalisation changed the map.
        bool loopFlag = false;
        bool keyFrameKept = true;
        bool tracked = false;
        bool commit = true;
        // The key frame reported: the committed one, else the pending one.
        const KeyFrame *keyFrame = nullptr;
        // Committed while tracking.
        bool committed = false;
        bool numericalError = false;
    };

    // One pass of the step; false when the landmark localiser had the map
    // emptied, and the input must be stepped again. mayResetMap is clear on
    // that second pass.
    bool stepOnce(const Slam::Input &input, Slam::Result &result, bool mayResetMap);
    // The stages of a pass, in order.
    void startResult(const Slam::Input &input, Slam::Result &result);
    void beginKeyFrame(const Slam::Input &input, StepState &state);
    void refineOdometryLinkWithIcp(StepState &state, Slam::Result &result);
    // False when the map was emptied.
    bool localiseKeyFrame(const Slam::Input &input, StepState &state, bool mayResetMap);
    void relocaliseKeyFrame(StepState &state);
    void trackInLocalMap(StepState &state);
    // Confirms or withdraws a held relocalisation, or counts a lost key frame.
    // `predicted` is the pending key frame's pose before local-map tracking.
    void settleTracking(StepState &state, const util::SE3d &predicted);
    void commitKeyFrame(StepState &state);
    bool optimiseCommittedMap(const LoopClosureResult &loopResult);
    void reportKeyFrame(const StepState &state, Slam::Result &result);
    void keepKeyFrame(const Slam::Input &input, const StepState &state);
    void publishMesh(Slam::Result &result);
    void loadSavedMap();
    // Mapper only.
    void publishKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet);
    void publishMap(bool finalMap);
    void shutDown();

    bool keyFrameDecision(const KeyFrame &keyFrame);
    bool localMapTracking(KeyFrame &keyFrame, bool relocalising);
    void removeKeyFrameMergingLinks(int nextKeyFrameId, const KeyFrame &keyFrame);
    void fillResult(const KeyFrame &keyFrame, Slam::Result &result, bool committed, bool numericalError);
    // The status the step reports; moves the absolute-prior status along.
    bool localisationStatus(const KeyFrame &keyFrame);
    void reportAllMapPoints(Slam::Result &result) const;
    void reportKeyFrameMapPoints(const KeyFrame &keyFrame, Slam::Result &result) const;
    // The newest poses from the key frame back, with the reported points' observations.
    void reportPoses(const KeyFrame &keyFrame, Slam::Result &result) const;
    void attachPointCloud(const Slam::Input &input, KeyFrame &pending);

    bool relocalize(KeyFrame &keyFrame, const Camera &firstCamera, bool icpApplicable, bool &loopFlag,
                    const cv::Mat *frameImage, LoopClosureResult &loopResult);
    // Merges the latest matches, able to take the merge back.
    void mergeRelocalizationMatches();
    // Takes the merge back when the key frame is not confirmed.
    bool confirmRelocalization(KeyFrame &keyFrame, bool icpApplicable, bool &loopFlag, LoopClosureResult &loopResult);
    void trackAndCloseLoops(KeyFrame &keyFrame, const Camera &firstCamera, const cv::Mat *frameImage,
                            bool icpApplicable, bool &loopFlag, LoopClosureResult &loopResult);
    void detectLoopClosure(KeyFrame &keyFrame, const Camera &firstCamera, const cv::Mat *frameImage, bool icpApplicable,
                           LoopClosureResult &loopResult);
    void closeLoopByProximity(KeyFrame &keyFrame, LoopClosureResult &loopResult);
    bool refineLoopClosureWithIcp(KeyFrame &keyFrame, LoopClosureResult &loopResult, util::SE3d &pose);
    void storeLoopClosureLink(const KeyFrame &keyFrame, const KeyFrame &candidate, const util::SE3d &relativePose);
    // The odometry link's weights into the key frame, scaled; false without such a link.
    bool loopClosureLinkWeights(const KeyFrame &keyFrame, LinkWeights &weights) const;
    void markLocalised();
    // A relocalised key frame is held until the next key frame, tracked
    // against the map, lands where it and the odometry put it: then the
    // session moves into the map; otherwise the relocalisation is withdrawn.
    // `predicted` is the pending key frame's pose before local-map tracking.
    bool relocalisationConfirmed(const KeyFrame &pending, const util::SE3d &predicted, bool tracked) const;
    void acceptRelocalisation(const KeyFrame &pending);
    // Takes the merge back, removes the relocalised key frame and puts the
    // pending one back under the odometry's correction from before.
    void withdrawRelocalisation(KeyFrame &pending, KeyFrame *&previous);

    // The map view of one step, when a debug publisher is connected.
    void publishMapView(const KeyFrame &current, const ICP::Result *icp, const LoopClosureResult &loopResult,
                        const tracker::FrameSet &frameSet);

    const SlamPipelineSettings settings;

    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<MergeUndo> mergeUndo;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiwayRegistration;
    std::unique_ptr<Mapper> mapper;
    // Made with the mapper.
    std::unique_ptr<MapRecorder> mapRecorder;
    std::unique_ptr<Localizer> singleShotLocalizer;
    std::unique_ptr<AprilTag> aprilTag;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;

    bool tracking = true;
    bool everLocalised = false;
    bool mapLoaded = false;
    // Ids up to this one were loaded; -1 without a loaded map.
    int largestLoadedKeyFrameId = -1;
    std::uint32_t lostCount = 0;
    std::uint32_t failedRelocalisations = 0;
    std::uint32_t keyFramesSinceGlobalOptimisation = 0;
    std::uint64_t realignCount = 0;
    int priorStatusState = 0;
    Eigen::Vector3d firstPriorPosition = Eigen::Vector3d::Zero();
    ReRecognition::Result reRecognitionResult;
    // The latest relocalisation's matches as merges into the map's points.
    std::vector<cv::DMatch> relocalisationMerges;
    // A relocalisation waiting for the next key frame to confirm it.
    struct UnconfirmedRelocalisation {
        int keyFrameId = -1;
        // The VIO-to-map correction before it, and the key frame's pose
        // under that correction: what the odometry is told meanwhile.
        util::SE3d correctionBefore;
        util::SE3d poseBefore;
    };
    std::optional<UnconfirmedRelocalisation> unconfirmed;
    DebugPublisher::CurrentLoopClosureStats loopClosureStats;
    Eigen::Matrix4d firstCameraTransform = Eigen::Matrix4d::Identity();
    std::function<void(const std::string &)> reportSaveFailure;
};

} // namespace slam

#endif
