// Relocalising a key frame when the pipeline is lost (re-recognition, then
// the single-shot localiser as the fallback), and finding and closing loops
// while it tracks, with the loop-closure links written into the map.

#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/sync_slam_impl.h"
#include "slam/relocalization/relocalised_key_frame.h"
#include "util/base/map_events.h"

#include <cstdio>

namespace slam {

bool SyncSlamImpl::relocalize(KeyFrame &keyFrame, const Camera &firstCamera, bool icpApplicable, bool &loopFlag,
                              const cv::Mat *frameImage, LoopClosureResult &loopResult) {
    const util::SE3d poseBefore = keyFrame.pose;
    const util::SE3d odometryPoseBefore = keyFrame.odometryPose;
    const auto hold = [&] {
        unconfirmed = UnconfirmedRelocalisation{keyFrame.id, keyFrameCreator->vioToMapCorrection(), poseBefore};
        return true;
    };
    if (everLocalised) {
        // A rejected search can leave matches behind (too few votes or
        // inliers); only an accepted one places the key frame.
        const bool accepted = reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, firstCamera, false, true,
                                                                           reRecognitionResult) &&
                              !reRecognitionResult.matches.empty();
        if (!accepted) {
            ++failedRelocalisations;
        } else {
            failedRelocalisations = 0;
            publishStageImage(debugPublisher, DebugPublisher::RE_RECOGNITION_MATCHES, frameImage,
                              [&](const cv::Mat &image) { return reRecognition->debugImage(image); });
            // The key frame still sits where the lost odometry put it: it
            // moves to where the map's points say it is, as the single-shot
            // localiser's key frame does, or the confirmation below would
            // only check it against its own points.
            placeRelocalisedKeyFrame(*map, keyFrame, reRecognitionResult.pose);
            mergeRelocalizationMatches();
            if (confirmRelocalization(keyFrame, icpApplicable, loopFlag, loopResult)) return hold();
        }
    }
    if (!everLocalised || failedRelocalisations >= settings.lostKeyFrameLimit) {
        if (singleShotLocalizer->localize(*map, firstCamera, reRecognitionResult)) {
            mergeRelocalizationMatches();
            publishStageImage(debugPublisher, DebugPublisher::SINGLE_SHOT_LOCALIZATION, frameImage,
                              [&](const cv::Mat &image) { return singleShotLocalizer->debugImage(image); });
            if (confirmRelocalization(keyFrame, icpApplicable, loopFlag, loopResult)) return hold();
        }
    }
    keyFrame.pose = poseBefore;
    keyFrame.odometryPose = odometryPoseBefore;
    return false;
}

void SyncSlamImpl::mergeRelocalizationMatches() {
    // The map's points are kept and the key frame's own points folded into
    // them: the key frame's points were placed by the odometry of a session
    // that was not yet in the map, and the map must not take their places.
    relocalisationMerges.clear();
    for (const cv::DMatch &match : reRecognitionResult.matches) {
        cv::DMatch merge = match;
        merge.queryIdx = match.trainIdx;
        merge.trainIdx = match.queryIdx;
        relocalisationMerges.push_back(merge);
    }
    // The confirmation needs the merged points, but an unconfirmed key frame
    // must leave the map as it found it: the merge is recorded first.
    mergeUndo->record(*map, relocalisationMerges);
    deduplicator->mergeMapPoints(*map, relocalisationMerges);
}

bool SyncSlamImpl::confirmRelocalization(KeyFrame &keyFrame, bool icpApplicable, bool &loopFlag,
                                         LoopClosureResult &loopResult) {
    bool confirmed;
    util::SE3d icpPose;
    bool byIcp = false;
    if (icpApplicable && settings.icpRefineLoopClosure) {
        loopResult.icpUsed = true;
        if (reRecognitionResult.matchedKeyFrame) {
            byIcp = true;
            confirmed = refineLoopClosureWithIcp(keyFrame, loopResult, icpPose);
        } else {
            confirmed = localMapTracking(keyFrame, true);
        }
    } else {
        loopResult.icpUsed = false;
        confirmed = localMapTracking(keyFrame, true);
    }
    if (!confirmed) {
        mergeUndo->restore(*map);
        return false;
    }
    // The merge stays recorded, and the session out of the map, until the
    // next key frame agrees (or not) with this one.
    loopFlag = true;
    tracking = true;
    if (byIcp) keyFrame.pose = icpPose;
    if (settings.printLoopClosures) {
        const Eigen::Vector3d p = keyFrame.pose.translation();
        std::fprintf(stderr, "Orvanta DEBUG: key frame %d relocalised at (%.3f, %.3f, %.3f), to be confirmed\n",
                     keyFrame.id, p.x(), p.y(), p.z());
    }
    return true;
}

void SyncSlamImpl::trackAndCloseLoops(KeyFrame &keyFrame, const Camera &firstCamera, const cv::Mat *frameImage,
                                      bool icpApplicable, bool &loopFlag, LoopClosureResult &loopResult) {
    detectLoopClosure(keyFrame, firstCamera, frameImage, icpApplicable, loopResult);
    if (loopResult.loopClosed) {
        loopFlag = true;
        util::countMapEvent(util::MapEvent::LOOP_CLOSED);
        if (settings.printLoopClosures) {
            std::fprintf(stderr, "Orvanta DEBUG: loop %d-%d closed\n", keyFrame.id, loopResult.candidate->id);
        }
        if (settings.storeLoopClosureLinks) {
            const util::SE3d relativePose = loopResult.icpUsed ? loopResult.icpResult.pose
                                                               : loopResult.candidate->pose.inverse() * keyFrame.pose;
            storeLoopClosureLink(keyFrame, *loopResult.candidate, relativePose);
        }
        return;
    }
    loopResult.proximityTried = icpApplicable && settings.icpProximityLoopClosure;
    if (!loopResult.proximityTried) return;
    closeLoopByProximity(keyFrame, loopResult);
    if (!loopResult.proximityLoopClosed) return;
    loopFlag = true;
    util::countMapEvent(util::MapEvent::LOOP_CLOSED);
    if (settings.storeLoopClosureLinks)
        storeLoopClosureLink(keyFrame, *loopResult.candidate, loopResult.icpResult.pose);
}

void SyncSlamImpl::detectLoopClosure(KeyFrame &keyFrame, const Camera &firstCamera, const cv::Mat *frameImage,
                                     bool icpApplicable, LoopClosureResult &loopResult) {
    if (debugPublisher) debugPublisher->setLoopClosureStage(DebugPublisher::STARTED);
    reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, firstCamera, false, true, reRecognitionResult);
    if (reRecognitionResult.matches.empty()) return;
    publishStageImage(debugPublisher, DebugPublisher::RE_RECOGNITION_MATCHES, frameImage,
                      [&](const cv::Mat &image) { return reRecognition->debugImage(image); });
    if (!settings.loopClosureEnabled || !reRecognitionResult.matchedKeyFrame) return;
    // Only a stored key frame can close a loop.
    const KeyFrame *candidate = map->findKeyFrame(reRecognitionResult.matchedKeyFrame->id, false);
    if (candidate != reRecognitionResult.matchedKeyFrame) return;
    loopResult.candidate = candidate;

    util::SE3d icpPose;
    if (icpApplicable && settings.icpRefineLoopClosure) {
        loopResult.icpUsed = true;
        if (!refineLoopClosureWithIcp(keyFrame, loopResult, icpPose)) return;
    } else {
        loopResult.icpUsed = false;
    }
    loopResult.loopClosed = loopClosureOptimizer->closeLoop(
        *map, keyFrame, *candidate, loopResult.icpUsed ? &icpPose : nullptr, reRecognitionResult.matches, true,
        static_cast<int>(settings.loopClosureOptimizerSetting), loopClosureStats);
    if (!loopResult.loopClosed) util::countMapEvent(util::MapEvent::LOOP_REFUSED);
    if (debugPublisher) {
        debugPublisher->setLoopClosureStage(loopResult.loopClosed ? DebugPublisher::CLOSED : DebugPublisher::REJECTED);
    }
}

bool SyncSlamImpl::refineLoopClosureWithIcp(KeyFrame &keyFrame, LoopClosureResult &loopResult, util::SE3d &pose) {
    loopResult.candidate = reRecognitionResult.matchedKeyFrame;
    if (!loopResult.candidate) return false;
    loopResult.icpResult =
        icp->refineLoopClosureTransform(*map, *loopResult.candidate, keyFrame, reRecognitionResult.pose);
    if (loopResult.icpResult.ok) pose = loopResult.candidate->pose * loopResult.icpResult.pose;
    return loopResult.icpResult.ok;
}

void SyncSlamImpl::closeLoopByProximity(KeyFrame &keyFrame, LoopClosureResult &loopResult) {
    const KeyFrame *candidate = nullptr;
    loopResult.icpResult = icp->proximityDetection(*map, candidate, keyFrame);
    if (!loopResult.icpResult.ok || !candidate) return;
    loopResult.candidate = candidate;
    const util::SE3d pose = candidate->pose * loopResult.icpResult.pose;
    loopResult.proximityLoopClosed =
        loopClosureOptimizer->closeLoop(*map, keyFrame, *candidate, &pose, {}, true,
                                        static_cast<int>(settings.loopClosureOptimizerSetting), loopClosureStats);
    if (!loopResult.proximityLoopClosed) util::countMapEvent(util::MapEvent::LOOP_REFUSED);
}

bool SyncSlamImpl::loopClosureLinkWeights(const KeyFrame &keyFrame, LinkWeights &weights) const {
    if (!keyFrame.previous || !map->hasOdometryLink(keyFrame.previous->id, keyFrame.id)) return false;
    weights = map->odometryLink(keyFrame.previous->id, keyFrame.id).weights;
    // The weights are covariances: more information is less of them.
    for (float &weight : weights) weight /= settings.loopClosureLinkWeightScale;
    return true;
}

void SyncSlamImpl::storeLoopClosureLink(const KeyFrame &keyFrame, const KeyFrame &candidate,
                                        const util::SE3d &relativePose) {
    LinkWeights weights;
    if (!loopClosureLinkWeights(keyFrame, weights)) return;
    LoopClosureLink &link = map->addLoopClosure(keyFrame.id, candidate.id);
    link.relativePose = relativePose;
    link.weights = weights;
}

} // namespace slam
