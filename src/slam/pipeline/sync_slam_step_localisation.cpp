// The localising stage of a SLAM step: a lost pipeline relocalises the
// pending key frame; a tracking one looks for loops, then tracks the key
// frame in its local map, which also confirms or withdraws a relocalisation
// still on hold.

#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/sync_slam_impl.h"

#include "tracker/frame/image.h"
#include "util/base/error.h"

namespace slam {

bool SyncSlamImpl::localiseKeyFrame(const Slam::Input &input, StepState &state, bool mayResetMap) {
    ORVANTA_ASSERT(map->cameraCount() > 0, 915);
    state.firstCamera = &*map->cameras().begin();
    state.frameImage = firstVioImage(*input.frameSet);
    reRecognitionResult.matchedKeyFrame = nullptr;

    const bool relocalisationNeeded = settings.useLandmarks ? !landmarkLocalizer->isAligned() : !tracking;
    if (relocalisationNeeded) {
        relocaliseKeyFrame(state);
        return true;
    }
    const bool loopClosureAllowed = !input.hasExternalReference && tracking && !(mapLoaded && settings.fixedMap) &&
                                    settings.loopClosureEnabled && !unconfirmed;
    if (loopClosureAllowed) {
        if (settings.useLandmarks) {
            state.landmarkLocalised = landmarkLocalizer->localize(*map, reRecognitionResult);
            if (!state.landmarkLocalised && mayResetMap && landmarkLocalizer->shouldReset(*map)) {
                map->clear();
                return false;
            }
        } else {
            trackAndCloseLoops(*state.pending, *state.firstCamera, state.frameImage, state.icpApplicable,
                               state.loopFlag, state.loopResult);
        }
    }
    const LoopClosureResult &loopResult = state.loopResult;
    if (loopResult.loopClosed || loopResult.proximityLoopClosed || state.landmarkLocalised ||
        !settings.localMapTrackingEnabled) {
        state.tracked = true;
        if (unconfirmed) acceptRelocalisation(*state.pending);
    } else {
        trackInLocalMap(state);
    }
    return true;
}

// A key frame that no search places is neither kept nor committed.
void SyncSlamImpl::relocaliseKeyFrame(StepState &state) {
    if (settings.useLandmarks) {
        state.landmarkLocalised = landmarkLocalizer->localize(*map, reRecognitionResult);
        state.tracked = true;
        return;
    }
    state.keyFrameKept = relocalize(*state.pending, *state.firstCamera, state.icpApplicable, state.loopFlag,
                                    state.frameImage, state.loopResult);
    state.commit = state.keyFrameKept;
    state.tracked = state.keyFrameKept;
}

// Registration already placed a key frame whose link it refined: the pose
// optimiser only polishes it.
void SyncSlamImpl::trackInLocalMap(StepState &state) {
    KeyFrame &pending = *state.pending;
    const util::SE3d predicted = pending.pose;
    if (state.icpRan && state.icpResult.ok) {
        state.tracked = poseOptimizer->optimize(*map, pending, true);
    } else {
        state.tracked = localMapTracking(pending, false);
        publishStageImage(debugPublisher, DebugPublisher::POSE_OPTIMIZER_VIEW, state.frameImage,
                          [&](const cv::Mat &image) {
                              const std::shared_ptr<cv::Mat> drawn =
                                  poseOptimizer->debugImage(*map, std::make_shared<cv::Mat>(image.clone()), pending);
                              return drawn ? *drawn : cv::Mat();
                          });
    }
    settleTracking(state, predicted);
}

void SyncSlamImpl::settleTracking(StepState &state, const util::SE3d &predicted) {
    KeyFrame &pending = *state.pending;
    if (unconfirmed) {
        if (relocalisationConfirmed(pending, predicted, state.tracked)) {
            acceptRelocalisation(pending);
        } else {
            withdrawRelocalisation(pending, state.previous);
            state.tracked = false;
            state.keyFrameKept = false;
            state.commit = false;
        }
    } else if (state.tracked) {
        markLocalised();
    } else if (mapLoaded && settings.fixedMap && ++lostCount >= settings.lostKeyFrameLimit) {
        // Lost in a fixed map for too long: tracking stops, and neither
        // this key frame nor the one before it stays.
        tracking = false;
        state.keyFrameKept = false;
        state.commit = false;
        if (state.previous) {
            removeKeyFrameMergingLinks(pending.id, *state.previous);
            state.previous = nullptr;
        }
    }
}

} // namespace slam
