// The filter back end's stage for a sample that carries a frame set: tracking,
// the visual update, the trail augmentation and the output of the frame.

#include "odometry/filtersession/session_implementation.h"
#include "odometry/records/debug_api.h"
#include "odometry/update/track_store_update.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/frame_visualization.h"
#include "util/base/checked_access.h"
#include "util/timing/time_statistics.h"

#include <array>

namespace odometry {

// Carries one frame set from the tracker to the finished output. frameStep has the tracker fill
// trackerOutput, visualStep corrects the filter with it and decides whether the frame joins the
// trail, and slamStep then works on the extended trail. The poses in the filter and the entries in
// trailTracks describe the same frames, so each removal or addition is made to both.
// slamCandidateTaken and lastVisualUpdateCount carry over to the next frame, where they help
// decide whether the previous trail pose is kept. ownPoints collects the filter's points for SLAM
// and for the output cloud.
BackEnd::ProcessResult SessionImpl::frameStep(const SyncedSample &sample,
                                              const std::shared_ptr<tracker::FrameSet> &frameSetHandle,
                                              const std::optional<util::GnssConverter> &gnss, Output &out) {
    tracker::FrameSet &frameSet = *frameSetHandle;
    const double t = sample.imu.time;

    // Stamped first, because the duplicate check and the steps after it are handed trailTracks and
    // need this frame's number and times in it.
    PoseTrailTracks::Entry &current = trailTracks.newestEntry();
    current.frameNumber = frameSet.sequenceIndex;
    current.time = t;
    current.frameSetTime = frameSet.inputTime;
    if (DebugPublisher *publisher = debugPublisher()) publisher->onFrameStep(t, *vioAdapter, frameSet);

    {
        // The check builds the pyramids that tracking reads.
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "tracking");
        if (duplicateFrameCheck && !duplicateFrameCheck->isNewFrameSet(frameSetHandle, trailTracks, *trackerControl))
            return NO_OUTPUT;
    }
    // Both early returns come before the gyroscope totals are restarted, so the rotation during a
    // skipped frame set still counts towards the next one that is tracked.
    if (!frameSet.hasTrackableInput()) return NO_OUTPUT;

    frameSet.getVioFrames(vioFrames);
    const tracker::Frame *firstFrame = util::at(vioFrames, 0);
    if (firstFrame && coordinateTransformer) coordinateTransformer->setCameraMatrix(firstFrame->imuToCamera());

    // With a limit of 0.5 s, frames at 10.0 and 10.7 prune the tracks. A limit of zero turns this
    // off, and the first frame has no predecessor to compare with.
    if (settings.maxFrameGap > 0.0 && lastFrameTime && frameSet.time - *lastFrameTime > settings.maxFrameGap)
        trailTracks.pruneTracks(false);
    lastFrameTime = frameSet.time;

    trackerInput.hasHeightAboveGround = false;
    trackerInput.hasGyroscopeRotation = gyroscopeRotation->known();
    trackerInput.gyroscopeRotation = gyroscopeRotation->rotation();
    // Places the cameras by the filter's current state before the tracker and the depth lookup use
    // them.
    vioAdapter->updateCameraPoses(vioFrames);
    {
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "tracking");
        trackerControl->apply(*vioAdapter, frameSetHandle, trackerInput, trackerOutput);
    }
    // Restarted only after the tracker has used the rotation, so the next total begins at this
    // frame.
    gyroscopeRotation->restart();
    pointCloudHandler->attachFeatureDepths(frameSet, vioFrames, trackerOutput.tracks);

    const double dt = trackerOutput.timeSincePreviousFrame;
    // The interval must be positive because the noise is divided by it: 0.01 gives 0.1 over 0.1 s
    // and 0.2 over 0.05 s. The quaternions are normalised last, after both corrections have
    // changed the state.
    if (settings.visualStationarityUpdates && trackerOutput.stationary && dt > 0.0) {
        ekf->zeroVelocityUpdate(settings.visualZeroVelocityNoise / dt);
        if (settings.visualGyroBiasNoise > 0.0) stationaryGyroBiasUpdate(sample, dt);
        ekf->normalizeQuaternions(false);
    }
    // Cleared whether or not the bias update ran, so that a later mean covers a single frame
    // interval. This must stay after stationaryGyroBiasUpdate, which reads both values.
    gyroscopeSinceFrame.setZero();
    gyroscopeSamplesSinceFrame = 0;

    const int interval = settings.visualUpdateFrameInterval > 0 ? settings.visualUpdateFrameInterval : 1;
    // With an interval of 3, sequence numbers 0, 3 and 6 get the full update and those between do
    // not. While the trail has fewer than two entries, every frame gets it.
    const bool doVisualUpdate = !(frameSet.sequenceIndex % interval != 0 && trailTracks.entryCount() >= 2);
    bool keepPreviousPose = trackerOutput.visualMotion != TrackerControl::NO_MOTION && doVisualUpdate;
    // The previous pose would normally be replaced when there was no motion or no full update. It
    // stays if SLAM took a candidate in its last step, or if the last counted update accepted no
    // tracks, which is also the starting state.
    if (slamCandidateTaken || vpsAugmentRequest || (!keepPreviousPose && lastVisualUpdateCount == 0))
        keepPreviousPose = true;

    const bool frameAdded = visualStep(frameSet, t, doVisualUpdate, keepPreviousPose, out);
    if (frameAdded) {
        const int dropped = trailTracks.addFrame(frameSet.sequenceIndex, t, frameSet.inputTime);
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "trail");
        // The filter drops the pose that matches the entry addFrame dropped, with its index one
        // lower. For a trail length of 20, entry 7 becomes 6 and entry 20 becomes -1.
        ekf->augmentPoseTrail(dropped >= settings.cameraTrailLength ? -1 : dropped - 1);
    }
    const bool slamApplied = slamHandler && slamStep(sample, frameSetHandle, frameAdded);
    if (frameSet.visualization) recordFrameVisualization(frameSet, *frameSet.visualization);

    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "output");
    out.number = frameSet.number;
    // The output is written after the visual and SLAM corrections so that it contains both. The
    // pose trail and motion values used below come from it.
    processTrigger(t, out, false);
    if (gnss) out.globalOrigin = gnss;
    if (out.poseTrailSize() > 0)
        context->trackingQuality->addPoseTrail(*out.poseTrail, trailTracks.trailTimeSpan(), cameraFps->getFps(),
                                               frameSet);
    if (!settings.useFrontEnd && context->debugAPI && context->debugAPI->publisher)
        context->debugAPI->publisher->onMotion(out.angularVelocity, out.acceleration);
    out.stationaryVisual = trackerOutput.stationary;
    out.stationaryImu = ekf->isStationary();
    // Updated only while tracking, so lastGoodPosition() keeps the last tracked value once
    // tracking is lost.
    if (context->trackingQuality->isTracking()) lastGoodPositionValue = ekf->position();
    // The vector comes from a pool and may still hold older points; fillPointCloud clears it
    // before filling.
    std::shared_ptr<std::vector<PointFeature>> cloud = context->pointCloudPool.acquire();
    fillPointCloud(*cloud);
    out.pointCloud = std::move(cloud);
    if (slamHandler) out.mapOutput = slamHandler->mapOutput();
    if (context->debugAPI && context->debugAPI->publisher)
        context->debugAPI->publisher->onPose(out.time, out.position(), out.orientation());
    return slamApplied ? OUTPUT_WITH_SLAM_RESULT : OUTPUT;
}

void SessionImpl::stationaryGyroBiasUpdate(const SyncedSample &sample, double frameInterval) {
    // Without the averaging setting, or with no samples to average, the current reading is used
    // alone with the configured noise. The zero check also protects the division below.
    if (!settings.visualGyroBiasFromMean || gyroscopeSamplesSinceFrame == 0) {
        ekf->gyroBiasUpdate(sample.imu.gyroscope, settings.visualGyroBiasNoise / frameInterval);
        return;
    }
    // The samples of one frame interval at rest, each the bias plus white
    // noise: their mean is worth gyroNoiseStd² / n, where a single sample
    // with a fixed tiny variance would drag the bias to its noise.
    const double n = gyroscopeSamplesSinceFrame;
    // For example, a noise of 0.01 over 20 samples gives a variance of 0.0001 / 20 = 0.000005.
    ekf->gyroBiasUpdate(gyroscopeSinceFrame / n, settings.gyroNoiseStd * settings.gyroNoiseStd / n);
}

// Lends the session's state to the SLAM handler through raw pointers into its members, then takes
// over what the step reports. The return value tells whether a SLAM result was applied, which
// frameStep turns into its own result code.
bool SessionImpl::slamStep(const SyncedSample &sample, const std::shared_ptr<tracker::FrameSet> &frameSet,
                           bool frameAdded) {
    SlamHandler::Step step;
    step.gyroscope = sample.imu.gyroscope;
    step.filter = ekf.get();
    step.trackStore = &trailTracks;
    step.vioAdapter = vioAdapter.get();
    step.pointFeatures = &ownPoints;
    step.externalPoseState = context->externalPoseState.get();
    step.visualUpdate = visualUpdate.get();
    step.trackingStatus = context->trackingQuality->trackingStatus();
    step.frameSet = frameSet;
    step.lidarSamples = &sample.lidar;
    step.vioFrames = &vioFrames;
    step.trackerOutput = &trackerOutput;
    step.frameAdded = frameAdded;
    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "SLAM handler");
    const SlamHandler::StepResult result = slamHandler->process(step);
    slamCandidateTaken = result.candidateTaken;
    // A numerical failure in SLAM marks the tracking as lost from this sample's time.
    if (result.numericalError) context->trackingQuality->setLost(sample.imu.time);
    // Alignment needs a result that is applied, anchored and tied to an absolute reference.
    // Nothing here sets the flag back when a later step lacks one of these, and the altitude
    // update reads it.
    if (result.applied && slamHandler->lastResultAnchored() && slamHandler->absoluteReferenceEnabled())
        globallyAligned = true;
    return result.applied;
}

// Brings the trail and the track store up to date, then runs either the initialiser or the visual
// update. The result tells frameStep whether to add the frame to both trails.
bool SessionImpl::visualStep(tracker::FrameSet &frameSet, double t, bool doVisualUpdate, bool keepPreviousPose,
                             Output &out) {
    TrackingQualityEstimator &quality = *context->trackingQuality;
    // The track store counts the current frame's entry on top of the trail, so a trail length of
    // 20 is full at 21 entries.
    const std::size_t fullTrail = static_cast<std::size_t>(settings.cameraTrailLength) + 1;
    if (ekf->isStationary() && trailTracks.entryCount() >= fullTrail) {
        // At rest with a full trail the frame adds nothing new to it.
        quality.updateStatus(trackerOutput, t);
        // Unless SLAM still needs poses to anchor its map.
        return slamHandler && !slamHandler->lastResultAnchored();
    }
    // Takes the previous pose out of both trails so that this frame replaces it: six entries
    // become five here and six again after addFrame. It must happen before the new tracks are
    // stored, as they refer to the entries that remain.
    if (!keepPreviousPose && trailTracks.entryCount() >= 2) {
        trailTracks.removeNewestTrailEntry();
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "trail");
        ekf->removeNewestTrailPose();
    }
    {
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "track store");
        updateTrackStoreFromFrame(trailTracks, trackerOutput.tracks, out, trackStoreCandidates, vioFrames, parameters,
                                  nullptr);
    }
    std::array<int, 2> counts{{0, 0}};
    bool counted = false;
    const tracker::Frame *firstFrame = util::at(vioFrames, 0);
    if (ekfInit && !ekfInit->isDone() && firstFrame) {
        const bool applied = ekfInit->process(*ekf, trailTracks, *firstFrame->camera, trackerOutput.tracks,
                                              EkfInit::frameInput(frameSet, vioFrames));
        // The initialiser has no track counts of its own, so a fixed number is reported: a setting
        // of 10 gives 10 considered, and 10 or 0 accepted. Zero accepted makes the next frame keep
        // its previous pose.
        counts = {settings.ekfInitReportedTrackCount, applied ? settings.ekfInitReportedTrackCount : 0};
        counted = true;
    } else if (doVisualUpdate || settings.visualUpdateEveryFrame) {
        visualUpdateStats.reset();
        VisualUpdateFrameInput input{vioFrames, trackerOutput.tracks, trackStoreCandidates,
                                     slamHandler ? slamHandler->mapPoints() : noMapPoints,
                                     slamHandler ? slamHandler->mapPointIndex() : noMapPointIndex};
        // With visualUpdateEveryFrame the update also runs on frames between the intervals, but
        // then without triangulated tracks.
        input.allowTriangulatedTracks = doVisualUpdate;
        input.allowNewLandmarks = quality.isTracking();
        input.cameraStill = trackerOutput.stationary;
        input.referenceValue = out.heightAboveGround;
        {
            util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "visual update");
            visualUpdateDebug.tracks.clear();
            visualUpdate->update(*ekf, trailTracks, input, usedTracks, visualUpdateStats,
                                 visualUpdateLog ? &visualUpdateDebug : nullptr);
        }
        if (visualUpdateLog) writeVisualUpdateLog();
        for (const VisualUpdateTrack &track : usedTracks) {
            // These points go on to slamStep and fillPointCloud, unless trackPointCloud is set and
            // addTrackPoints replaces them below.
            PointFeature &point = ownPoints.emplace_back();
            point.id = track.trackId;
            point.status = static_cast<int>(track.kind);
            point.pixelX = track.pixel[0];
            point.pixelY = track.pixel[1];
            point.position = track.point;
        }
        // Tracks the update rejected are taken out of the tracker so that it does not keep
        // offering them.
        for (std::int32_t id : visualUpdateStats.rejectedIds) trackerControl->removeTrack(id);
        counts = {visualUpdateStats.considered, visualUpdateStats.accepted};
        counted = true;
    }
    // Updates on in-between frames are not reported and leave lastVisualUpdateCount as the last
    // full update set it.
    if (counted && doVisualUpdate) {
        lastVisualUpdateCount = counts[1];
        quality.addVisualUpdateResult(counts, t, cameraFps->getFps());
    }
    if (settings.trackPointCloud) addTrackPoints(frameSet);
    quality.updateStatus(trackerOutput, t);
    return true;
}

void SessionImpl::recordFrameVisualization(const tracker::FrameSet &frameSet, FrameVisualization &record) {
    // SLAM may have moved the poses the frames were placed with.
    vioAdapter->updateCameraPoses(vioFrames);
    if (slamHandler) {
        const SlamTrackIndex &index = slamHandler->mapPointIndex();
        for (const tracker::Feature &track : trackerOutput.tracks) {
            const auto it = index.find(track.id);
            // One entry is added per track, in the tracker's order, with -1 for a track that has
            // no map point, so the two lists can be read side by side.
            record.trackMapPoints.push_back(it == index.end() ? -1 : it->second);
        }
    }
    // The images are collected only when a debug publisher is connected.
    if (debugPublisher()) {
        for (std::size_t i = 0; i < vioFrames.size(); ++i) record.vioFrameImages.push_back(frameSet.vioFrameBitmap(i));
    }
}

void SessionImpl::addTrackPoints(const tracker::FrameSet &frameSet) {
    // The point-cloud handler places the newest entry's tracks; the filter's
    // own points become those positions.
    pointCloudHandler->collectTrackPoints(*vioAdapter, trailTracks, vioFrames, frameSet, trackPoints);
    ownPoints.clear();
    for (const TrackPoint &track : trackPoints) {
        // Tracks without a valid position are left out, so the cloud can hold fewer points than
        // there are tracks.
        if (!track.valid) continue;
        PointFeature &point = ownPoints.emplace_back();
        point.id = track.trackId;
        point.status = 1;
        point.pixelX = track.pixel.x();
        point.pixelY = track.pixel.y();
        point.position = track.position;
    }
}

void SessionImpl::fillPointCloud(std::vector<PointFeature> &points) const {
    // Without SLAM the cloud is the filter's own points, in its coordinates.
    points.clear();
    if (!slamHandler || !coordinateTransformer) {
        points = ownPoints;
        return;
    }
    // With SLAM: its map points seen last by the first camera (or not seen
    // lately), then the filter's points SLAM does not know, all in map
    // coordinates.
    const SlamTrackIndex &known = slamHandler->mapPointIndex();
    for (const SlamTrackPoint &mapPoint : slamHandler->mapPoints()) {
        Eigen::Vector2f pixel(-1.0f, -1.0f);
        int index = -1, camera = -1;
        const bool seen = mapPoint.trackId >= 0 &&
                          trailTracks.findRecentObservation(mapPoint.trackId, pixel, index, camera);
        // A point last seen by another camera is skipped, since its pixel would not belong to the
        // first camera's image. Unseen points stay, with pixel -1, -1.
        if (seen && camera != 0) continue;
        PointFeature &point = points.emplace_back();
        // A map point without a track gets its own id negated, so 57 becomes -57 and cannot be
        // taken for track 57.
        point.id = mapPoint.trackId >= 0 ? mapPoint.trackId : -mapPoint.id;
        point.status = 3;
        point.pixelX = seen ? pixel.x() : -1.0f;
        point.pixelY = seen ? pixel.y() : -1.0f;
        point.position = mapPoint.position;
    }
    for (const PointFeature &point : ownPoints) {
        // A track that SLAM knows is represented by its map point, so the filter's version is
        // dropped to avoid showing it twice.
        if (known.count(point.id) == 0) points.push_back(point);
    }
    const Eigen::Matrix4d &toMap = coordinateTransformer->odometryToMap();
    // Both kinds of point are in odometry coordinates up to here and are converted together, once.
    // The homogeneous form lets the translation take part: a pure shift of 2 along x moves (1, 1,
    // 1) to (3, 1, 1).
    for (PointFeature &point : points) point.position = (toMap * point.position.homogeneous()).head<3>();
}

} // namespace odometry
