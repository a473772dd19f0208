// One step of the classic SLAM pipeline: the input becomes the map's pending
// key frame, is localised, committed, optimised and reported; the key frame
// before it is culled or dropped as redundant.

#include "slam/map/map_transforms.h"
#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/sync_slam_impl.h"

#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"

#include <iostream>

namespace slam {

bool SyncSlamImpl::step(const Slam::Input &input, Slam::Result &result) { return stepInput(input, result, true); }

bool SyncSlamImpl::stepInput(const Slam::Input &input, Slam::Result &result, bool mayResetMap) {
    result.mapPoints.clear();
    result.poses.clear();
    result.mesh.reset();
    result.icpRefined = false;
    result.status = false;
    result.numericalError = false;

    ORVANTA_ASSERT(!input.poseTrail.empty(), 913);
    Slam::Result::Pose provisional;
    provisional.time = input.poseTrail.front().time;
    provisional.frameNumber = input.frameNumber;
    provisional.worldToCamera = input.poseTrail.front().cameraPose;
    result.poses.push_back(provisional);
    if (!input.frameSet) util::throwError("SLAM input without a frame set");

    if (input.hasExternalReference) bundleAdjuster->disableFirstKeyFrameAnchor();

    keyFrameCreator->createKeyFrame(*map, input, !tracking);
    KeyFrame *pendingKeyFrame = map->newKeyFrame();
    ORVANTA_ASSERT(pendingKeyFrame, 914);
    KeyFrame &pending = *pendingKeyFrame;
    KeyFrame *previous = pending.previous;
    attachPointCloud(input, pending);
    if (settings.detectAprilTags) aprilTag->process(*input.frameSet, *map);

    const bool icpApplicable = icp && settings.icpEnabled && pending.pointCloud;
    bool icpRan = false;
    ICP::Result icpResult;
    if (icpApplicable && previous && previous->pointCloud && settings.icpRefineOdometryLink) {
        icpRan = true;
        icpResult = icp->refineVioTransform(*map, *previous, pending);
        if (icpResult.ok) {
            if (OdometryLink *link = map->findOdometryLink(previous->id, pending.id)) {
                link->relativePose = icpResult.pose.inverse();
            }
            pending.pose = previous->pose * icpResult.pose;
            result.icpRefined = true;
        }
    }

    ORVANTA_ASSERT(map->cameraCount() > 0, 915);
    const Camera &firstCamera = *map->cameras().begin();
    const cv::Mat *frameImage = firstVioImage(*input.frameSet);
    reRecognitionResult.matchedKeyFrame = nullptr;

    const bool relocalisationNeeded = settings.useLandmarks ? !landmarkLocalizer->isAligned() : !tracking;
    const bool loopClosureAllowed = !input.hasExternalReference && tracking && !(mapLoaded && settings.fixedMap) &&
                                    settings.loopClosureEnabled && !unconfirmed;
    LoopClosureResult loopResult;
    bool landmarkLocalised = false;
    bool loopFlag = false;
    bool keyFrameKept = true;
    bool tracked = false;
    bool commit = true;
    if (relocalisationNeeded) {
        if (settings.useLandmarks) {
            landmarkLocalised = landmarkLocalizer->localize(*map, reRecognitionResult);
            tracked = true;
        } else {
            keyFrameKept = relocalize(pending, firstCamera, icpApplicable, loopFlag, frameImage, loopResult);
            commit = keyFrameKept;
            tracked = keyFrameKept;
        }
    } else {
        if (loopClosureAllowed) {
            if (settings.useLandmarks) {
                landmarkLocalised = landmarkLocalizer->localize(*map, reRecognitionResult);
                // One reset per input: the repeated step starts from an
                // empty map, and a localiser that kept asking would
                // otherwise repeat it without end.
                if (!landmarkLocalised && mayResetMap && landmarkLocalizer->shouldReset(*map)) {
                    map->clear();
                    return stepInput(input, result, false);
                }
            } else {
                trackAndCloseLoops(pending, firstCamera, frameImage, icpApplicable, loopFlag, loopResult);
            }
        }
        if (loopResult.loopClosed || loopResult.proximityLoopClosed || landmarkLocalised ||
            !settings.localMapTrackingEnabled) {
            tracked = true;
            if (unconfirmed) acceptRelocalisation(pending);
        } else {
            const util::SE3d predicted = pending.pose;
            if (icpRan && icpResult.ok) {
                tracked = poseOptimizer->optimize(*map, pending, true);
            } else {
                tracked = localMapTracking(pending, false);
                publishStageImage(
                    debugPublisher, DebugPublisher::POSE_OPTIMIZER_VIEW, frameImage, [&](const cv::Mat &image) {
                        const std::shared_ptr<cv::Mat> drawn =
                            poseOptimizer->debugImage(*map, std::make_shared<cv::Mat>(image.clone()), pending);
                        return drawn ? *drawn : cv::Mat();
                    });
            }
            if (unconfirmed) {
                if (relocalisationConfirmed(pending, predicted, tracked)) {
                    acceptRelocalisation(pending);
                } else {
                    withdrawRelocalisation(pending, previous);
                    tracked = false;
                    keyFrameKept = false;
                    commit = false;
                }
            } else if (tracked) {
                markLocalised();
            } else if (mapLoaded && settings.fixedMap && ++lostCount >= settings.lostKeyFrameLimit) {
                tracking = false;
                keyFrameKept = false;
                commit = false;
                if (previous) {
                    removeKeyFrameMergingLinks(pending.id, *previous);
                    previous = nullptr;
                }
            }
        }
    }

    const KeyFrame *keyFrame = &pending;
    bool committed = false;
    bool numericalError = false;
    if (commit) {
        KeyFrame &stored = map->commitNewKeyFrame();
        keyFrame = &stored;
        committed = tracked;
        if (settings.vioAbsolutePriorNewestOnly && stored.previous &&
            map->keyFramePrior(stored.id, KeyFramePrior::ODOMETRY_POSE)) {
            map->removeKeyFramePrior(stored.previous->id, KeyFramePrior::ODOMETRY_POSE);
        }
        // The map takes nothing from a key frame whose relocalisation is
        // not yet confirmed.
        if (!settings.fixedMap && !unconfirmed) {
            const bool anyLoop = loopResult.loopClosed || loopResult.proximityLoopClosed;
            if (settings.multiwayRegistrationOnLoopClosure && anyLoop && multiwayRegistration) {
                multiwayRegistration->apply(*map);
            }
            MapOptimizationArgs args;
            if ((settings.globalBaOnLoopClosure && loopResult.loopClosed) ||
                (settings.globalBaEveryKeyFrames != 0 &&
                 keyFramesSinceGlobalOptimisation >= settings.globalBaEveryKeyFrames)) {
                args.mode = MapOptimizationArgs::GLOBAL;
                keyFramesSinceGlobalOptimisation = 0;
            }
            if (optimizeMap(args) == BundleAdjuster::FAILED) {
                std::cerr << "Orvanta WARN: SLAM back-end: numerical error" << std::endl;
                numericalError = true;
            }
        }
    }
    // Until the relocalisation is confirmed the odometry hears nothing of
    // the map: the key frame is reported where it was before.
    const bool held = unconfirmed && unconfirmed->keyFrameId == keyFrame->id;
    fillResult(*keyFrame, result, committed && !held, numericalError);
    if (held) result.poses.front().worldToCamera = unconfirmed->poseBefore.inverse().matrix();

    if (keyFrameKept) {
        bool mapChanged = loopFlag;
        if (previous) {
            mapCulling->cullKeyFrame(*map, *previous);
            if (settings.fixedMap || !keyFrameDecision(*previous)) {
                removeKeyFrameMergingLinks(keyFrame->id, *previous);
                mapChanged = true;
            } else {
                mapCulling->cullMap(*map);
                ++keyFramesSinceGlobalOptimisation;
            }
        }
        if (!settings.fixedMap && !settings.useLandmarks && !settings.useAbsolutePosePrior) {
            const std::uint64_t n = realignCount++;
            if (n <= settings.realignKeyFrameCount && realignMap(*map, true, settings.realignThresholdDegrees)) {
                mapChanged = true;
            }
        }
        if (!input.hasExternalReference) keyFrameCreator->updateVioToMapCorrection(keyFrame->pose, mapChanged);
        if (mapper) publishKeyFrame(*keyFrame, *input.frameSet);
    }
    keyFrameCreator->resetVioConstraint();
    // The map keeps no per-key-frame debug view in this build, so there is
    // no key-frame image to publish.
    publishMapView(*keyFrame, icpRan ? &icpResult : nullptr, loopResult, *input.frameSet);
    if (!keyFrameKept) map->discardNewKeyFrame();

    result.mesh = reconstruction ? reconstruction->getMesh() : nullptr;
    if (mapper) {
        mapper->setMesh(result.mesh);
        publishMap(false);
    }
    return true;
}

void SyncSlamImpl::attachPointCloud(const Slam::Input &input, KeyFrame &pending) {
    if (settings.keyFramePointCloudFromInput) {
        if (!input.pointCloud.positions.empty())
            pending.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
        return;
    }
    tracker::FrameSet::FrameList scratch;
    if (!input.frameSet->hasDepthData(scratch)) return;
    const std::shared_ptr<tracker::DepthFrame> depth = input.frameSet->depthSourceFrame(scratch);
    if (!depth) return;
    const std::shared_ptr<util::PointCloud> cloud = depth->getPointCloud();
    if (cloud) pending.pointCloud = std::make_shared<util::PointCloud>(*cloud);
}

void SyncSlamImpl::markLocalised() {
    tracking = true;
    everLocalised = true;
    lostCount = 0;
    failedRelocalisations = 0;
}

void SyncSlamImpl::publishMapView(const KeyFrame &current, const ICP::Result *icp, const LoopClosureResult &loopResult,
                                  const tracker::FrameSet &frameSet) {
    if (!debugPublisher) return;
    PipelineDebugSources sources;
    sources.map = map.get();
    sources.mapSearch = mapSearch.get();
    sources.bundleAdjuster = bundleAdjuster.get();
    sources.poseOptimizer = poseOptimizer.get();
    sources.keyFrameCreator = keyFrameCreator.get();
    sources.reRecognition = reRecognition.get();
    sources.reRecognitionResult = &reRecognitionResult;
    sources.loopClosureStats = &loopClosureStats;
    publishDebugMap(debugPublisher, sources, current, icp, loopResult, frameSet);
}

} // namespace slam
