// One step of the classic SLAM pipeline, in stages: the input becomes the
// map's pending key frame, its odometry link is refined, it is localised,
// committed, optimised and reported; the key frame before it is culled or
// dropped as redundant.

#include "slam/map/map_transforms.h"
#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/sync_slam_impl.h"

#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"

#include <iostream>

namespace slam {

bool SyncSlamImpl::step(const Slam::Input &input, Slam::Result &result) {
    // One map reset per input: the repeated step starts from an empty map,
    // and a localiser that kept asking would otherwise repeat it without end.
    bool mayResetMap = true;
    while (!stepOnce(input, result, mayResetMap)) mayResetMap = false;
    return true;
}

bool SyncSlamImpl::stepOnce(const Slam::Input &input, Slam::Result &result, bool mayResetMap) {
    startResult(input, result);
    StepState state;
    beginKeyFrame(input, state);
    refineOdometryLinkWithIcp(state, result);
    if (!localiseKeyFrame(input, state, mayResetMap)) return false;
    commitKeyFrame(state);
    reportKeyFrame(state, result);
    if (state.keyFrameKept) keepKeyFrame(input, state);
    keyFrameCreator->resetVioConstraint();
    // The map keeps no per-key-frame debug view in this build, so there is
    // no key-frame image to publish.
    publishMapView(*state.keyFrame, state.icpRan ? &state.icpResult : nullptr, state.loopResult, *input.frameSet);
    if (!state.keyFrameKept) map->discardNewKeyFrame();
    publishMesh(result);
    return true;
}

// Until the step reports, the result holds the input's own newest pose.
void SyncSlamImpl::startResult(const Slam::Input &input, Slam::Result &result) {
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
}

void SyncSlamImpl::beginKeyFrame(const Slam::Input &input, StepState &state) {
    if (input.hasExternalReference) bundleAdjuster->disableFirstKeyFrameAnchor();
    keyFrameCreator->createKeyFrame(*map, input, !tracking);
    state.pending = map->newKeyFrame();
    ORVANTA_ASSERT(state.pending, 914);
    state.previous = state.pending->previous;
    attachPointCloud(input, *state.pending);
    if (settings.detectAprilTags) aprilTag->process(*input.frameSet, *map);
}

// With point clouds on both key frames, registration may replace the
// odometry's link between them.
void SyncSlamImpl::refineOdometryLinkWithIcp(StepState &state, Slam::Result &result) {
    KeyFrame &pending = *state.pending;
    KeyFrame *previous = state.previous;
    state.icpApplicable = icp && settings.icpEnabled && pending.pointCloud;
    if (!state.icpApplicable || !previous || !previous->pointCloud || !settings.icpRefineOdometryLink) return;
    state.icpRan = true;
    state.icpResult = icp->refineVioTransform(*map, *previous, pending);
    if (!state.icpResult.ok) return;
    if (OdometryLink *link = map->findOdometryLink(previous->id, pending.id)) {
        link->relativePose = state.icpResult.pose.inverse();
    }
    pending.pose = previous->pose * state.icpResult.pose;
    result.icpRefined = true;
}

void SyncSlamImpl::commitKeyFrame(StepState &state) {
    state.keyFrame = state.pending;
    if (!state.commit) return;
    KeyFrame &stored = map->commitNewKeyFrame();
    state.keyFrame = &stored;
    state.committed = state.tracked;
    if (settings.vioAbsolutePriorNewestOnly && stored.previous &&
        map->keyFramePrior(stored.id, KeyFramePrior::ODOMETRY_POSE)) {
        map->removeKeyFramePrior(stored.previous->id, KeyFramePrior::ODOMETRY_POSE);
    }
    // The map takes nothing from a key frame whose relocalisation is not yet
    // confirmed.
    if (!settings.fixedMap && !unconfirmed) state.numericalError = !optimiseCommittedMap(state.loopResult);
}

// False on a numerical failure of the adjustment.
bool SyncSlamImpl::optimiseCommittedMap(const LoopClosureResult &loopResult) {
    const bool anyLoop = loopResult.loopClosed || loopResult.proximityLoopClosed;
    if (settings.multiwayRegistrationOnLoopClosure && anyLoop && multiwayRegistration) {
        multiwayRegistration->apply(*map);
    }
    MapOptimizationArgs args;
    if ((settings.globalBaOnLoopClosure && loopResult.loopClosed) ||
        (settings.globalBaEveryKeyFrames != 0 && keyFramesSinceGlobalOptimisation >= settings.globalBaEveryKeyFrames)) {
        args.mode = MapOptimizationArgs::GLOBAL;
        keyFramesSinceGlobalOptimisation = 0;
    }
    if (optimizeMap(args) != BundleAdjuster::FAILED) return true;
    std::cerr << "Orvanta WARN: SLAM back-end: numerical error" << std::endl;
    return false;
}

void SyncSlamImpl::reportKeyFrame(const StepState &state, Slam::Result &result) {
    // Until the relocalisation is confirmed the odometry hears nothing of
    // the map: the key frame is reported where it was before.
    const bool held = unconfirmed && unconfirmed->keyFrameId == state.keyFrame->id;
    fillResult(*state.keyFrame, result, state.committed && !held, state.numericalError);
    if (held) result.poses.front().worldToCamera = unconfirmed->poseBefore.inverse().matrix();
}

// The key frame stays: the one before it is culled or dropped as redundant,
// and the odometry's correction into the map follows the key frame.
void SyncSlamImpl::keepKeyFrame(const Slam::Input &input, const StepState &state) {
    const KeyFrame &keyFrame = *state.keyFrame;
    bool mapChanged = state.loopFlag;
    if (KeyFrame *previous = state.previous) {
        mapCulling->cullKeyFrame(*map, *previous);
        if (settings.fixedMap || !keyFrameDecision(*previous)) {
            removeKeyFrameMergingLinks(keyFrame.id, *previous);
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
    if (!input.hasExternalReference) keyFrameCreator->updateVioToMapCorrection(keyFrame.pose, mapChanged);
    if (mapper) publishKeyFrame(keyFrame, *input.frameSet);
}

void SyncSlamImpl::publishMesh(Slam::Result &result) {
    result.mesh = reconstruction ? reconstruction->getMesh() : nullptr;
    if (mapper) {
        mapper->setMesh(result.mesh);
        publishMap(false);
    }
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
