// The steps of one track in a visual update: which track it is, its
// observations and measurements, its point, projection and gate, and what an
// accepted or failed track leaves behind.

#include "odometry/update/track_views.h"
#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/update/accepted_taper.h"
#include "odometry/update/lens_noise.h"
#include "odometry/update/projection_jacobian.h"
#include "odometry/update/residual_drift.h"
#include "parameters/parameters.h"
#include "tracker/records/feature.h"
#include "util/base/checked_access.h"

#include <cmath>

namespace odometry {
namespace {

// Gate result of a residual that no test can judge.
constexpr int GATE_REJECTED_CHI_SQUARED = 3;

// The point lives in the shared work area and is reused from track to track. Derivatives left from
// an earlier triangulation would otherwise sit beside a position they do not belong to.
void clearPointDerivatives(TriangulatedPoint &point) {
    point.positionJacobians.clear();
    point.orientationJacobians.clear();
}

} // namespace

// Reads the slot map and the first ended index from the work area, so both must be set for the
// frame before this call. The returned attempt points into the input's features, which must stay
// in place while it is used.
VisualUpdateAttempt VisualUpdateImplementation::identifyTrack(const VisualUpdateFrameInput &input,
                                                              std::size_t featureIndex) const {
    VisualUpdateAttempt track;
    track.featureIndex = featureIndex;
    track.feature = &util::at(input.features, featureIndex);
    track.trackId = track.feature->id;
    // Ended tracks are appended behind the frame's own features, so the index alone tells them
    // apart: with 40 features, index 39 is a live track and 40 the first ended one. A first ended
    // index of SIZE_MAX marks none as ended.
    track.ended = featureIndex >= work.firstEnded;
    const auto slot = work.slotMap.find(track.trackId);
    track.inState = slot != work.slotMap.end();
    if (track.inState) track.landmarkSlot = slot->second;
    if (parameters.slam.fixedMap && parameters.slam.slamVioUpdateMode == 3) {
        const auto it = input.slamTrackIndex.find(track.trackId);
        if (it != input.slamTrackIndex.end()) track.slamIndex = it->second;
    }
    // A known track brings its point from the filter state or the map. It is therefore not
    // triangulated, and it is exempt from the still-camera, minimum-length and reuse-weight rules.
    track.known = track.inState || track.slamIndex >= 0;
    track.record.trackId = track.trackId;
    track.record.pixel = {track.feature->point[0].x, track.feature->point[0].y};
    return track;
}

// False means the track is skipped this frame before anything is measured. On true, the work area
// holds the chosen observations, which all later steps read. Only the too-short and
// previously-rejected exits are counted in the statistics.
bool VisualUpdateImplementation::selectObservations(const EKF &ekf, PoseTrailTracks &trackStore,
                                                    const VisualUpdateFrameInput &input, VisualUpdateAttempt &track) {
    const auto &core = parameters.core;
    const tracker::Feature &feature = *track.feature;
    track.stereo = parameters.tracker.useStereo;
    // A far track is handled as a mono one from here on: selection, the baseline exception below
    // and stereo triangulation all read this flag, so it has to settle first.
    if (core.limitTrackDistance && track.stereo && isUsableView(feature.status[0]) && isUsableView(feature.status[1]) &&
        isFarStereoTrack(ekf, trackStore, input.frames, track.trackId))
        track.stereo = false;

    // A track seen by both cameras has the baseline's parallax even when the camera stands.
    const bool baseline = track.stereo && isUsableView(feature.status[1]);
    // Views from a camera that stands still have no parallax between them, so a new point could
    // not be placed in depth from one camera.
    if (input.cameraStill && !core.visualUpdateStillTriangulation && !track.known && !baseline) return false;
    track.selectionCode = trackStore.selectTracks(track.trackId, work.observations, core.visualUpdateFrameSelection,
                                                  generator, track.stereo, track.length);
    // A negative setting is raised to zero before the cast; as an unsigned size, -1 would become
    // the largest value and every new track would count as too short.
    const std::size_t minLength = std::size_t(std::max(0, core.visualUpdateMinTrackLength));
    // Used once, a track may have no unused observation left.
    if ((trackStore.usesTracksOnce() && work.observations.empty()) ||
        (!track.known && core.visualUpdateTrackScoring != 2 && track.length < minLength)) {
        counts.countStatus(TRACK_TOO_SHORT);
        return false;
    }
    if (!input.allowTriangulatedTracks && !track.known) return false;
    // This applies to known tracks as well: once remembered, a landmark's track is skipped just
    // like a triangulated one.
    if (core.visualUpdateRememberFailures && rejectedTracks.count(track.trackId)) {
        counts.countStatus(TRACK_PREVIOUSLY_REJECTED);
        return false;
    }
    return true;
}

// Fills the work area for the observations selected before. The camera poses come from the
// filter's current state, so they hold only until the next update moves it.
void VisualUpdateImplementation::collectTrackMeasurements(const EKF &ekf, PoseTrailTracks &trackStore,
                                                          const CameraFrameList &frames, VisualUpdateAttempt &track) {
    work.viewPoints.clear();
    work.imageVelocities.clear();
    trackStore.gatherMeasurements(track.trackId, work.observations, work.viewPoints, work.imageVelocities, work.z);
    collectCameraPoses(ekf, frames, work.observations, work.cameraPoses);
    // Runs after the camera poses are collected, because it takes them as an argument.
    if (track.stereo && parameters.core.useStereoTriangulation)
        track.useStereoPoints = trackStore.copyTrackStates(track.trackId, work.observations, work.cameraPoses);
    // An empty list later means no reuse weighting at all, so the previous track's weights must
    // not survive here.
    work.reuseWeights.clear();
    const double inflation = parameters.core.visualUpdateReuseInflation;
    if (inflation > 0 && !track.known) {
        trackStore.observationUpdates(track.trackId, work.observations, work.observationUpdates);
        // One weight per observation, falling with the updates it has already been in: with an
        // inflation of 1, an unused observation weighs 1 and one used three times 1 / sqrt(4) =
        // 0.5.
        for (int updates : work.observationUpdates)
            work.reuseWeights.push_back(1.0 / std::sqrt(1.0 + inflation * updates));
    }
}

void VisualUpdateImplementation::findTrackPoint(const EKF &ekf, const VisualUpdateFrameInput &input,
                                                VisualUpdateFrame &frame, VisualUpdateAttempt &track) {
    // The attempt is counted whether or not the triangulation succeeds; its outcome is left in the
    // model status for the gate to read.
    if (!track.known) {
        triangulateTrack(track);
        track.record.kind = VisualUpdateTrackKind::TRIANGULATED;
        ++frame.triangulations;
        return;
    }
    // A track that is both in the state and in the map takes the state's point.
    if (track.inState) {
        work.point.position = ekf.pointEntry(track.landmarkSlot);
        track.record.kind = VisualUpdateTrackKind::STATE_LANDMARK;
    } else {
        work.point.position = util::at(input.slamPoints, std::size_t(track.slamIndex)).position;
        track.record.kind = VisualUpdateTrackKind::SLAM_MAP_POINT;
    }
    clearPointDerivatives(work.point);
}

void VisualUpdateImplementation::triangulateTrack(VisualUpdateAttempt &track) {
    const auto &core = parameters.core;
    track.modelStatus = computeMeasurementModel(
        measuredTrack(track.selectionCode, track.useStereoPoints, true, core.estimateTimeShift), work.point);
    // The distance is measured from the camera of the first selected observation, so there must be
    // at least one pose. It counts only if the model is valid; a distance equal to either limit
    // still passes.
    const double d = (work.point.position - work.cameraPoses.front().center).norm();
    if (track.modelStatus == MeasurementModelStatus::VALID &&
        (d < core.minTriangulationDistance || d > core.maxTriangulationDistance))
        track.modelStatus = MeasurementModelStatus::OUTSIDE_DISTANCE;
    // The failed position stays in the work area without derivatives. The gate step later fails
    // the track on its model status, even if the projection succeeds.
    if (track.modelStatus != MeasurementModelStatus::VALID) clearPointDerivatives(work.point);
}

void VisualUpdateImplementation::projectTrack(const EKF &ekf, const VisualUpdateFrame &frame,
                                              VisualUpdateAttempt &track) {
    // Only a landmark in the state has a point entry for the Jacobian to refer to; triangulated
    // tracks and map points pass -1.
    const ProjectionJacobianInput input{work.point,
                                        work.imageVelocities,
                                        work.cameraPoses,
                                        work.observations,
                                        frame.stateDimension,
                                        !frame.stacking,
                                        track.landmarkSlot >= 0 ? ekf.pointEntryIndex(track.landmarkSlot) : -1,
                                        parameters.core.estimateTimeShift};
    track.buildStatus = computeProjectionJacobian(input, work.H, work.h, ekf.stateIndex(), &work.factors);
    // Factors are usable only from a successful build. This flag later picks the factored gate
    // test and update, so it must describe the same rows as H.
    track.factored = track.buildStatus == PROJECTION_VALID;
}

// Runs between projection and gate, so that the gate and the update see the same weighted rows. A
// failure here replaces the build status, which makes the gate step fail the track without testing
// it.
void VisualUpdateImplementation::weighObservations(const CameraFrameList &frames, const VisualUpdateFrame &frame,
                                                   VisualUpdateAttempt &track) {
    const auto &core = parameters.core;
    if (track.buildStatus != PROJECTION_VALID) return;
    const ObservationRowWeighing weighing{core.visualUpdateLensNoise ? frame.focalLength : 0.0,
                                          core.visualUpdateBorderMarginPixels,
                                          work.reuseWeights.empty() ? nullptr : &work.reuseWeights};
    // Written as a negated comparison so that a NaN focal length is refused along with zero and
    // negative ones.
    if (core.visualUpdateLensNoise && !(frame.focalLength > 0)) {
        track.buildStatus = PROJECTION_OUTSIDE_LENS;
        return;
    }
    // The factors are weighted together with H, h and z; left out, the factored path would work
    // with other weights than the plain one.
    if (!weighObservationRows(frames, work.observations, weighing, work.H.view(), work.h.vector(), work.z.vector(),
                              track.factored ? &work.factors : nullptr))
        track.buildStatus = PROJECTION_OUTSIDE_LENS;
}

void VisualUpdateImplementation::gateTrack(EKF &ekf, VisualUpdateFrame &frame, VisualUpdateAttempt &track) {
    // A track that fails here was never tested: it does not widen the gates, and the gate is
    // reported as not run.
    if (track.buildStatus != PROJECTION_VALID || (!track.known && track.modelStatus != MeasurementModelStatus::VALID)) {
        track.failed = true;
        return;
    }
    track.gateRan = true;
    const util::ScratchMatrix::View H = work.H.view();
    const util::ScratchMatrix::VectorView h = work.h.vector(), z = work.z.vector();
    // A residual no test can judge never reaches the filter.
    if (!(z - h).allFinite() || !H.allFinite())
        track.gateResult = GATE_REJECTED_CHI_SQUARED;
    else if (track.factored)
        track.gateResult = ekf.factoredMeasurementTest(work.factors, H, h, z, frame.gateNoise, frame.rmsGate);
    else
        track.gateResult = ekf.measurementTest(H, h, z, frame.gateNoise, frame.rmsGate);
    if (track.gateResult != 0) {
        track.record.kind = VisualUpdateTrackKind::GATE_REJECTED;
        // Every rejection widens the gates for the rest of the frame.
        frame.gateNoise *= parameters.core.visualUpdateRetryNoiseScale;
        // Both gates compound over a frame: with a scale of 1.5, a gate of 2 becomes 3 after one
        // rejection and 4.5 after two. The order in which tracks are tried therefore affects which
        // ones pass.
        frame.rmsGate *= parameters.core.visualUpdateRetryNoiseScale;
        track.failed = true;
    }
}

void VisualUpdateImplementation::acceptTrack(EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                                             const VisualUpdateFrame &frame, const VisualUpdateAttempt &track,
                                             VisualUpdateResult &result) {
    // Taken before the count goes up, so it is zero-based: with a taper head of 3, tracks 0 to 2
    // are applied at once and track 3 is the first one held.
    const std::size_t acceptedIndex = std::size_t(result.accepted);
    if (!promoteToLandmark(ekf, trackStore, input, track)) {
        if (frame.taper > 0 && acceptedIndex >= frame.taperHead)
            holdForTaper(frame, track, acceptedIndex);
        else
            applyMeasurement(ekf, frame, track);
    }
    // Promoted, held and applied tracks all add a level, which keeps the levels in step with the
    // accepted count.
    if (frame.taper > 0) work.acceptedLevels.push_back(taperLevel(track.orderKey));
    ++result.accepted;
    trackStore.setTrackUsed(track.trackId, work.observations, parameters.core.visualUpdateFrameSelection);
    // An ended track has no feature of the caller's and no newest-entry record.
    if (track.ended) return;
    if (!track.known) result.usedTriangulated.push_back(track.featureIndex);
    storeTrackDepth(ekf, trackStore, input.frames, track.trackId);
}

bool VisualUpdateImplementation::promoteToLandmark(EKF &ekf, PoseTrailTracks &trackStore,
                                                   const VisualUpdateFrameInput &input,
                                                   const VisualUpdateAttempt &track) {
    // The length is checked again because selection lets shorter tracks through when the track
    // scoring mode is 2.
    const std::size_t minLength = std::size_t(std::max(0, parameters.core.visualUpdateMinTrackLength));
    const bool promote = !track.known && !track.ended && input.allowNewLandmarks && track.length >= minLength &&
                         parameters.slam.slamVioUpdateMode != 4 && track.feature->frameIndex[0] == 0;
    const int newSlot = promote ? trackStore.assignSlot(track.trackId) : -1;
    if (newSlot == -1) return false;
    // The triangulated position becomes the landmark's start. The caller then skips this track's
    // measurement, since the same observations have just produced that position.
    ekf.resetPoint(newSlot, work.point.position);
    return true;
}

void VisualUpdateImplementation::measureDrift(const PoseTrailTracks &trackStore, const VisualUpdateFrame &frame,
                                              VisualUpdateAttempt &track) {
    // A landmark's or map point's point is not fitted to these samples alone.
    if (!(frame.driftSpan > 0) || track.failed || track.known) return;
    // One time per observation, in the order of the observations, to go with the residuals.
    work.sampleTimes.clear();
    for (const PoseCameraPair &o : work.observations) work.sampleTimes.push_back(trackStore.frameTime(o.poseNumber));
    const util::ScratchMatrix::VectorView h = work.h.vector(), z = work.z.vector();
    track.driftScale = driftNoiseScale(residualTrendSpan(work.sampleTimes, z - h), frame.driftSpan);
}

double VisualUpdateImplementation::trackNoiseScale(const VisualUpdateFrame &frame, const VisualUpdateAttempt &track) {
    // A smaller share means more noise: a share of 0.25 doubles the scale. The share must be above
    // zero.
    const double shareScale = track.driftScale / std::sqrt(track.share);
    if (!(frame.robustRms > 0)) return shareScale;
    const util::ScratchMatrix::VectorView h = work.h.vector(), z = work.z.vector();
    if (z.size() == 0) return shareScale;
    // Taken over single residual components, not points. With a threshold of 1.5, an rms of 3
    // doubles the noise scale, while an rms of 1 leaves it alone.
    const double rms = std::sqrt((z - h).squaredNorm() / double(z.size()));
    // Above the threshold the weight falls as the residual grows (as a
    // Huber cost's does), so one biased track, which the wide gate lets
    // through, cannot pull the pose as far as a track that fits.
    return (rms > frame.robustRms ? rms / frame.robustRms : 1.0) * shareScale;
}

void VisualUpdateImplementation::applyMeasurement(EKF &ekf, const VisualUpdateFrame &frame,
                                                  const VisualUpdateAttempt &track) {
    const util::ScratchMatrix::View H = work.H.view();
    const util::ScratchMatrix::VectorView h = work.h.vector(), z = work.z.vector();
    const double noiseScale = trackNoiseScale(frame, track);
    if (frame.stacking && H.rows() <= frame.batchSize) {
        // Rows of one track are not split over two batches: with a batch size of 100 and 90 rows
        // stacked, a track of 20 rows flushes first and then starts the next batch.
        if (stackedRows + H.rows() > frame.batchSize) flushBatch(ekf, frame.updateNoise);
        // The batch has one noise: a noisier track's rows are divided by
        // its scale instead, which weighs them the same.
        const double weight = 1.0 / noiseScale;
        work.batchH.middleRows(stackedRows, H.rows()) = weight * H;
        work.batchPrediction.segment(stackedRows, h.size()) = weight * h;
        work.batchZ.segment(stackedRows, z.size()) = weight * z;
        // Stacked rows have not reached the filter yet; they wait for a later flush, so the state
        // may still lack tracks already counted as accepted.
        stackedRows += H.rows();
    } else {
        // Too many rows for the batch: on its own.
        if (track.factored)
            ekf.factoredMeasurementUpdate(work.factors, H, h, z, frame.updateNoise * noiseScale);
        else
            ekf.measurementUpdate(H, h, z, frame.updateNoise * noiseScale);
    }
}

void VisualUpdateImplementation::storeTrackDepth(const EKF &ekf, PoseTrailTracks &trackStore,
                                                 const CameraFrameList &frames, std::int32_t trackId) {
    // The track must be in the newest entry, which is why ended tracks leave the accept step
    // before this call.
    auto &stored = trackStore.newestEntry().tracks.at(trackId);
    if (stored.cameraIndex[0] >= 0 && stored.cameraIndex[1] >= 0) return;
    Eigen::Vector3d c;
    Eigen::Matrix3d a;
    // Computed afresh instead of taken from the collected poses, because applying the measurement
    // may have moved the state since.
    computeCameraPose(ekf, frames, work.observations.front(), c, a);
    const Eigen::Vector3d pc = a * (work.point.position - c);
    const double minD = parameters.core.minTriangulationDistance, maxD = parameters.core.maxTriangulationDistance;
    // Squared lengths spare the root. The stored form is the two image ratios and the inverse
    // depth: a camera-frame point (1, 2, 4) gives (0.25, 0.5, 0.25).
    if (minD * minD < pc.squaredNorm() && pc.squaredNorm() < maxD * maxD)
        stored.inverseDepthPoint = Eigen::Vector3d(pc.x() / pc.z(), pc.y() / pc.z(), 1.0 / pc.z());
}

// The stored id makes observation selection turn the track down in later frames, and the result
// passes it on to the caller.
void VisualUpdateImplementation::rememberRejection(VisualUpdateAttempt &track, VisualUpdateResult &result) {
    if (!parameters.core.visualUpdateRememberFailures) return;
    rejectedTracks.insert(track.trackId);
    result.rejectedIds.push_back(track.trackId);
    track.remembered = true;
}

void VisualUpdateImplementation::reportTrack(const CameraFrameList &frames, const VisualUpdateAttempt &track,
                                             VisualUpdateDebugOutput *debugOutput) {
    if (debugOutput) {
        VisualUpdateTrackDebug &d = debugOutput->tracks.emplace_back();
        d.trackId = track.trackId;
        d.buildStatus = track.buildStatus;
        d.modelStatus = std::uint8_t(track.modelStatus);
        d.selectionCode = track.selectionCode;
        // The gate result alone is not enough, as a track that failed before the gate has no test
        // behind its value.
        d.passed = track.gateRan && track.gateResult == 0;
        d.remembered = track.remembered;
        d.share = track.share;
        d.driftScale = track.driftScale;
        d.frameIndices = track.feature->frameIndex;
        fillTrackDebugPixels(d, work.observations, work.z.vector(), work.h.vector(), frames,
                             track.feature->frameIndex[0]);
    }
    // Counted with or without debug output.
    counts.count(std::uint8_t(track.modelStatus), track.buildStatus, track.gateResult, track.gateRan);
}

} // namespace odometry
