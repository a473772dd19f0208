// Building the classic SLAM pipeline, loading a saved map into it, and
// finishing and saving the map when it goes.

#include "slam/pipeline/sync_slam_impl.h"

#include "reconstruction/worker/mapper_hand_over.h"
#include "slam/map/map_export.h"
#include "slam/map/map_file.h"
#include "slam/pipeline/shutdown_step.h"
#include "slam/relocalization/single_shot_localizer.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"

#include <iterator>
#include <string>

namespace slam {

// Assembles the pipeline from the supplied builders and carries it through to its last output. The
// constructor creates the parts in dependency order, then loads a map if a path is set, which
// decides whether the session starts out tracking. Key frames and maps then go out through the
// mapper and the map recorder. Destruction runs shutDown, which uses the largest key frame id
// noted while loading to tell loaded key frames from new ones.
std::unique_ptr<SyncSlam> SyncSlamImpl::build(const odometry::Parameters &parameters, const Slam::Input &firstInput,
                                              bool sessionHasMapperCallback, DebugPublisher *debugPublisher,
                                              const SlamParts &parts) {
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, sessionHasMapperCallback, debugPublisher, parts);
}

SyncSlamImpl::SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
                           bool sessionHasMapperCallback, DebugPublisher *debugPublisher, const SlamParts &parts)
    : SyncSlamBase(parameters, debugPublisher, parts), settings(SlamPipelineSettings::fromParameters(parameters)),
      reportSaveFailure(parts.reportSaveFailure) {
    if (!firstInput.frameSet) util::throwError("The first SLAM input has no frame set.");
    const odometry::Parameters &copy = this->parameters;
    nextMapPointId = 1;
    keyFrameCreator = KeyFrameCreator::build(nextMapPointId, *firstInput.frameSet, copy, debugPublisher);
    poseOptimizer = buildRequiredPart(parts.buildPoseOptimizer, "pose optimizer", copy);
    deduplicator = Deduplicator::build(copy.slam);
    mergeUndo = MergeUndo::build();
    // Takes the deduplicator built above, and the landmark localizer below takes this optimiser,
    // so the three must keep this order.
    loopClosureOptimizer = buildRequiredPart(parts.buildLoopClosureOptimizer, "loop-closure optimizer", *deduplicator,
                                             copy, debugPublisher);
    reRecognition = ReRecognition::build(copy, debugPublisher);
    mapCulling = MapCulling::build(copy.slam);
    mapSearch = MapSearch::build();
    if (settings.denseReconstruction) {
        reconstruction = buildRequiredPart(parts.buildReconstruction, "dense reconstruction", copy.slam);
    }
    if (parts.buildIcp) icp = parts.buildIcp(copy, *mapSearch);
    if (settings.multiwayRegistrationOnLoopClosure || settings.finalMultiwayRegistration) {
        multiwayRegistration = buildRequiredPart(parts.buildMultiwayRegistration, "multi-way registration", copy);
    }
    // Dense reconstruction needs a mapper even without a session callback, because publishMap is
    // where it receives the map. publishMap and publishKeyFrame use the mapper and the recorder
    // unchecked, so the two are created together.
    if (sessionHasMapperCallback || reconstruction) {
        mapper = buildRequiredPart(parts.buildMapper, "mapper", *firstInput.frameSet);
        mapRecorder = MapRecorder::create();
    }
    singleShotLocalizer = SingleShotLocalizer::build(*reRecognition);
    if (settings.detectAprilTags) {
        if (!parts.buildAprilTag) throwMissingPart("AprilTag detector");
        // Its pose refinement solves on a private optimiser.
        if (!parts.buildMapOptimizer) throwMissingPart("map optimizer");
        aprilTag = parts.buildAprilTag(copy, debugPublisher, parts.buildMapOptimizer);
    }
    if (settings.useLandmarks) {
        landmarkLocalizer =
            buildRequiredPart(parts.buildLandmarkLocalizer, "landmark localizer", copy.slam, *loopClosureOptimizer);
    }

    // Has to follow the key frame creator and re-recognition, which loading updates, and precede
    // the key frame count that sets tracking.
    if (!settings.mapLoadPath.empty()) loadSavedMap();

    tracker::FrameSet::FrameList vioFrames;
    firstInput.frameSet->getVioFrames(vioFrames);
    if (!vioFrames.empty() && vioFrames[0]) firstCameraTransform = vioFrames[0]->imuToCamera();

    if (settings.icpEnabled && !icp) util::throwError("icpEnabled=true but SDK built without ICP support!");
    // Only key frames make a map count as loaded. Without them the session tracks from the start;
    // with them it starts lost and has to find itself in the map first.
    mapLoaded = map->keyFrameCount() > 0;
    tracking = !mapLoaded;
}

// A key frame the mapper refuses is not recorded either.
void SyncSlamImpl::publishKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) {
    std::shared_ptr<const reconstruction::KeyFrameRecord> record = mapRecorder->makeRecord(keyFrame, frameSet);
    mapper->addKeyFrame(*map, keyFrame, frameSet, record);
    mapRecorder->keep(std::move(record), frameSet);
}

// One record of the published map serves both readers: the mapper brings its
// key frames in line with it, dense reconstruction takes it, and only then
// does the mapper build and deliver the session's output.
void SyncSlamImpl::publishMap(bool finalMap) {
    const std::shared_ptr<const reconstruction::MapRecord> published = mapRecorder->publish(*map, finalMap);
    mapper->updateKeyFrames(*map, *published);
    if (reconstruction) {
        reconstruction::HandOverSettings handOver;
        handOver.texturing = settings.reconstructionAddsNewestKeyFrame;
        handOver.hasMeshOutputPath = !settings.reconstructionOutputPath.empty();
        reconstruction::handOverMap(*reconstruction, handOver, published);
    }
    mapper->triggerCallback(finalMap);
}

void SyncSlamImpl::loadSavedMap() {
    if (!settings.fixedMap) util::throwError("mapLoadPath requires: -fixedMap");
    MapFileRequirements requirements;
    requirements.skipVersionCheck = settings.skipMapVersionCheck;
    requirements.descriptorSize = DescriptorProperties::build(parameters.slam)->descriptorSize();
    requirements.forSession = true;
    slam::loadMap(*map, settings.mapLoadPath, requirements);
    const bool hasKeyFrames = map->keyFrameCount() > 0;
    const bool hasMapPoints = map->mapPointCount() > 0;
    // Relies on map points being iterated by ascending id, and the check keeps std::prev off an
    // empty range. If the largest loaded id is 41, the next one is 42.
    if (hasMapPoints) {
        const MapPoint &largest = *std::prev(map->mapPoints().end());
        nextMapPointId = static_cast<unsigned>(largest.id) + 1;
    }
    if (hasKeyFrames) {
        // Key frame ids continue in the same way: with 7 as the newest loaded one, the session
        // starts at 8. An id above 7 therefore marks a key frame of this session, which shutDown
        // relies on.
        largestLoadedKeyFrameId = map->keyFramesReversed().begin()->id;
        keyFrameCreator->setNextKeyFrameId(largestLoadedKeyFrameId + 1);
        reRecognition->setLoadedKeyFrames(largestLoadedKeyFrameId);
    }
}

// Runs in the destructor body, while the map and the parts still exist. A constructor that throws
// never leads here, so a failed start saves nothing.
SyncSlamImpl::~SyncSlamImpl() { shutDown(); }

void SyncSlamImpl::shutDown() {
    // The final optimisation is spent only on a map that is saved or goes to a mapper; a JSON
    // export alone does not bring it about.
    const bool keepsResult = !settings.mapSavePath.empty() || mapper;
    const bool finalRegistration = settings.finalMultiwayRegistration && keepsResult && multiwayRegistration;
    const bool finalBa = settings.finalGlobalBa && keepsResult;
    // Each round registers before it adjusts, so a second round registers the map as the first one
    // adjusted it. Zero rounds skip both.
    for (std::int32_t round = 0; round < settings.finalOptimizationRounds; ++round) {
        if (finalRegistration) runShutdownStep([&] { multiwayRegistration->apply(*map); });
        if (finalBa) runShutdownStep([&] { bundleAdjuster->globalBundleAdjustment(*map); });
    }
    // Only key frames of this session go: those of a loaded map stay, so that
    // a map saved back where it came from keeps them.
    runShutdownStep([&] {
        // With 3 to drop, loaded ids up to 10 and session ids 11 and 12, this removes 12 and 11
        // and stops at 10. It comes before saving and publishing, so neither includes the dropped
        // key frames.
        for (std::uint32_t i = 0; i < settings.droppedKeyFramesAtShutdown && map->keyFrameCount() > 0; ++i) {
            const int newest = map->keyFramesReversed().begin()->id;
            if (newest <= largestLoadedKeyFrameId) break;
            map->removeKeyFrame(newest, false);
        }
    });
    if (!settings.mapSavePath.empty()) runShutdownStep([&] { saveMap(*map, settings.mapSavePath); }, reportSaveFailure);
    if (mapper) {
        runShutdownStep([&] {
            // Publishing triggers the final output, so it has to come before the wait for it.
            publishMap(true);
            mapper->waitForFinalOutput();
        });
    }
    if (!settings.mapJsonPath.empty()) {
        runShutdownStep(
            [&] { writeMapJson(*map, settings.outputTransform, firstCameraTransform, settings.mapJsonPath); });
    }
}

} // namespace slam
