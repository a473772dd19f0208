// The visual update's construction, its choice of measurement model and
// the loop over one frame's tracks.

#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_state_index.h"
#include "odometry/update/camera_poses.h"
#include "parameters/parameters.h"
#include "tracker/detect/dynamic_threshold.h"
#include "tracker/records/feature.h"
#include "util/base/checked_access.h"

#include <algorithm>

namespace odometry {

VisualUpdate::~VisualUpdate() = default;

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

// gateThreshold stays null unless the dynamic threshold is switched on. The random generator
// starts from the configured seed, so the frame selections drawn from it repeat for equal input.
VisualUpdateImplementation::VisualUpdateImplementation(const Parameters &parameters)
    : parameters(parameters), workspace(parameters.core), sampler(TrackSampler::build(parameters)),
      gateThreshold(parameters.core.visualUpdateDynamicThreshold
                        ? tracker::DynamicThreshold::buildForVisualUpdate(parameters.core)
                        : nullptr),
      generator(parameters.core.randomNumberSeed), counts(parameters.core.visualUpdateDebugFlag) {}

VisualUpdateImplementation::~VisualUpdateImplementation() = default;

// The stereo fusion needs both the track's own stereo points and the useStereoTriangulation
// switch. With the switch off, a stereo track falls through to the same choice as any other track:
// the linear model if the alternative one is configured, else the iterative inverse-depth one.
MeasurementModelStatus VisualUpdateImplementation::computeMeasurementModel(const MeasuredTrack &track,
                                                                           TriangulatedPoint &result) {
    if (track.useStereoPoints && parameters.core.useStereoTriangulation)
        return fuseStereoPoints(workspace, track, result);
    if (parameters.core.visualUpdateAlternativeModel) return track.triangulateLinear(result);
    return triangulateInverseDepthIterative(workspace, track, result);
}

// Fills the one shared `measured` member and returns a reference to it, so the next call
// overwrites what an earlier caller still holds. It takes work.observations as they stand, so the
// observations must be selected first.
const MeasuredTrack &VisualUpdateImplementation::measuredTrack(std::int32_t selectionCode, bool useStereoPoints,
                                                               bool withDerivatives, bool withTimeShift) {
    measured.observations = work.observations;
    measured.selectionCode = selectionCode;
    measured.useStereoPoints = useStereoPoints;
    measured.withDerivatives = withDerivatives;
    measured.withTimeShift = withTimeShift;
    measured.withCenterTurn = parameters.core.visualUpdateFirstEstimateJacobians;
    return measured;
}

// Runs a trial triangulation without derivatives and compares the point's distance from the first
// selected camera centre with maxTrackDistance. It overwrites the shared `work` buffers
// (observations, measurements, poses, point), so nothing kept there for another track survives the
// call. A track that cannot be selected, or is too short, counts as not far.
bool VisualUpdateImplementation::isFarStereoTrack(const EKF &ekf, PoseTrailTracks &trackStore,
                                                  const CameraFrameList &frames, std::int32_t trackId) {
    std::size_t length = 0;
    const int code = trackStore.selectTracks(trackId, work.observations, parameters.core.visualUpdateFrameSelection,
                                             generator, true, length);
    // The clamp comes before the cast because a negative minimum, say -1, would turn into the
    // largest size_t and make every track too short.
    if (code != 1 || length < std::size_t(std::max(0, parameters.core.visualUpdateMinTrackLength))) return false;
    trackStore.gatherMeasurements(trackId, work.observations, work.viewPoints, work.imageVelocities, work.z);
    collectCameraPoses(ekf, frames, work.observations, work.cameraPoses);
    const bool useStereoPoints = trackStore.copyTrackStates(trackId, work.observations, work.cameraPoses);
    computeMeasurementModel(measuredTrack(1, useStereoPoints, false, false), work.point);
    return (work.point.position - work.cameraPoses.front().center).norm() > double(parameters.core.maxTrackDistance);
}

// Camera 0 is the reference: one observation by a camera with another index is enough, even if
// camera 0 never saw the track. Stereo points settle it without a look at the observations.
bool VisualUpdateImplementation::seenByOtherCamera(const VisualUpdateAttempt &track) const {
    if (track.useStereoPoints) return true;
    return std::any_of(work.observations.begin(), work.observations.end(),
                       [](const PoseCameraPair &o) { return o.cameraIndex != 0; });
}

// Each track passes through selection, measurement, point, projection, linearization, weighing and
// gate in this order, and the steps hand their data on through the shared `work` buffers. One
// track must therefore be finished before the next begins.
void VisualUpdateImplementation::update(EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &given,
                                        std::vector<VisualUpdateTrack> &usedTracks, VisualUpdateResult &result,
                                        VisualUpdateDebugOutput *debugOutput) {
    usedTracks.clear();
    const VisualUpdateFrameInput &input = trackStore.usesTracksOnce() ? trackOnceInput(trackStore, given) : given;
    // Called before the first track is applied, while this update has not yet moved the current
    // pose.
    if (parameters.core.visualUpdateFirstEstimateJacobians) ekf.holdCurrentPoseFirstEstimate();
    // A stereo track or a map point tells the scale: then the orbit is no
    // longer one the reprojections cannot see.
    bool orbitStep = parameters.core.visualUpdateScaleOrbitStep;
    // The state and covariance from before this frame's tracks are saved here, because
    // applyScaleOrbitStep later needs them beside the updated state.
    if (orbitStep) {
        work.orbitPrior = ekf.stateRef();
        work.orbitCovariance = ekf.covarianceRef();
        placeScaleOrbitBlocks(ekf, input.frames);
    }
    // `result` may already hold counts from earlier calls, so only the growth from here on tells
    // whether this call accepted a track.
    const int acceptedBefore = result.accepted;
    orderCandidates(ekf, trackStore, input);
    VisualUpdateFrame frame = startFrame(ekf, input);
    const bool spread = trackStore.usesTracksOnce() && parameters.core.visualUpdateTrackOnceSpread;
    const std::vector<double> &orderKeys = spread ? orderOldestFirst(trackStore, input, sampler->orderKeys())
                                                  : sampler->orderKeys();
    // Starts at the full length, so a loop that hits no limit counts the whole order as reached.
    std::size_t reached = work.order.size();
    // The newest frame's share of observations, when the update is to be steady.
    const std::size_t budget = isSteadyFlow(trackStore) ? trackStore.newestViewCount() : 0;
    // A budget of 0 means no limit, and then there is no last track to share out.
    const bool shareLastTrack = budget > 0 && parameters.core.visualUpdateTrackOnceSteadyShare;
    // Observations spent so far. The loop ends once this reaches the budget, so `budget - taken`
    // below cannot wrap around. With a budget of 100 and 92 taken, a track of 12 observations gets
    // the share 8/12, while one of 5 is capped at 1.
    std::size_t taken = 0;
    for (std::size_t position = 0; position < work.order.size(); ++position) {
        counts.countConsidered();
        VisualUpdateAttempt track = identifyTrack(input, work.order[position]);
        // The sampler gives every entry of its order a key (the shuffle's included).
        track.orderKey = util::at(orderKeys, position);
        // A track left out here was already counted by countConsidered but does not raise
        // result.considered.
        if (!selectObservations(ekf, trackStore, input, track)) continue;
        collectTrackMeasurements(ekf, trackStore, input.frames, track);
        findTrackPoint(ekf, input, frame, track);
        ++result.considered;
        track.record.point = work.point.position;
        projectTrack(ekf, frame, track);
        linearizeAtFirstEstimates(ekf, input.frames, frame, track);
        weighObservations(input.frames, frame, track);
        gateTrack(ekf, frame, track);
        measureDrift(trackStore, frame, track);
        // The track that reaches the budget enters with the part that fits,
        // so the frame carries the budget whichever track reaches it.
        if (shareLastTrack && !track.failed && !track.known && !work.observations.empty())
            track.share = std::min(1.0, double(budget - taken) / double(work.observations.size()));
        if (!track.failed) {
            acceptTrack(ekf, trackStore, input, frame, track, result);
            // Only an accepted track can cancel the orbit step; a rejected one leaves it on.
            if (track.slamIndex >= 0 || seenByOtherCamera(track)) orbitStep = false;
        } else {
            rememberRejection(track, result);
            // With the share a failed track's observations are spent as a
            // passed one's: the store then goes on alike whichever way a gate
            // on the edge turned.
            if (shareLastTrack && !track.known)
                trackStore.setTrackUsed(track.trackId, work.observations, parameters.core.visualUpdateFrameSelection);
        }
        // Comes before the limit check, so the track that ends the loop is still handed to the
        // debug report.
        reportTrack(input.frames, track, debugOutput);
        // The track that reaches a limit is applied but not reported as used.
        // With the share, a failed track counts too: where the budget ends
        // then does not hinge on a gate that a tiny change can turn.
        if (!track.known && (shareLastTrack || !track.failed)) taken += work.observations.size();
        if (reachedFrameLimits(frame, result) || (budget > 0 && taken >= budget)) {
            // The track at `position` has been processed and counts as reached: a stop at position
            // 4 gives 5.
            reached = position + 1;
            break;
        }
        // `failed` is not tested, so a track with a valid model that the gate rejected can be
        // listed too.
        if (track.feature->frameIndex[0] == 0 && !track.ended &&
            (track.known || track.modelStatus == MeasurementModelStatus::VALID))
            usedTracks.push_back(track.record);
    }
    // finishFrame still gets the filter and the result, so the accepted count and the state are
    // read for the orbit step only after it.
    finishFrame(ekf, frame, result);
    if (orbitStep && result.accepted > acceptedBefore) applyScaleOrbitStep(ekf, input.frames);
    // With the spread order only the entries the loop reached are passed on; otherwise the whole
    // order is, even after an early stop.
    if (trackStore.usesTracksOnce()) retireEndedTracks(trackStore, spread ? reached : work.order.size());
}

// Lists the state entries the orbit step looks at, and one block per pose and per point: current
// pose, trail poses, then points. With 20 trail poses and 5 points that is 21 + 5 = 26 blocks and
// 21 * 7 + 5 * 3 = 162 entries, plus one if sft is present.
void VisualUpdateImplementation::placeScaleOrbitBlocks(const EKF &ekf, const CameraFrameList &frames) {
    const EKFStateIndex &layout = ekf.stateIndex();
    work.orbitSeen.clear();
    work.orbitQuaternions.clear();
    work.orbitBlocks.clear();
    const auto seeBlock = [&](int start, int size) {
        for (int i = 0; i < size; ++i) work.orbitSeen.push_back(start + i);
    };
    // Pose number 0 is the current pose, n trail pose n - 1.
    for (int pose = -1; pose < int(layout.camPoseCount); ++pose) {
        seeBlock(layout.positionIndex(pose), 3);
        seeBlock(layout.orientationIndex(pose), 4);
        work.orbitQuaternions.push_back(layout.orientationIndex(pose));
        work.orbitBlocks.push_back({layout.positionIndex(pose), {}, {}});
    }
    // A negative index means the state has no such entry.
    if (layout.sft >= 0) seeBlock(layout.sft, 1);
    for (int a = 0; a < int(layout.pointCount); ++a) {
        const int index = ekf.pointEntryIndex(a);
        seeBlock(index, 3);
        work.orbitBlocks.push_back({index, {}, {}});
    }
    readScaleOrbitCenters(ekf, frames);
    // The next reading overwrites `center`, so the value from before the update is kept apart.
    for (ScaleOrbitBlock &block : work.orbitBlocks) block.priorCenter = block.center;
}

// Blocks are matched by position alone, so this walk must keep the order of placeScaleOrbitBlocks
// and meet the same pose and point counts. For poses the centre is that of camera 0, not the
// position entry of the state; the rotation is dropped.
void VisualUpdateImplementation::readScaleOrbitCenters(const EKF &ekf, const CameraFrameList &frames) {
    const EKFStateIndex &layout = ekf.stateIndex();
    std::size_t block = 0;
    for (int pose = -1; pose < int(layout.camPoseCount); ++pose) {
        Eigen::Matrix3d rotation;
        computeCameraPose(ekf, frames, PoseCameraPair{pose + 1, 0}, work.orbitBlocks[block++].center, rotation);
    }
    for (int a = 0; a < int(layout.pointCount); ++a) work.orbitBlocks[block++].center = ekf.pointEntry(a);
}

// The centres are read again first, so that each block holds the centre before the update and the
// one after it. The resulting step is added on top of the updated state.
void VisualUpdateImplementation::applyScaleOrbitStep(EKF &ekf, const CameraFrameList &frames) {
    readScaleOrbitCenters(ekf, frames);
    ekf.addStateChange(scaleOrbitStep(work.orbitPrior, work.orbitCovariance, ekf.stateRef(), work.orbitSeen,
                                      work.orbitBlocks, work.orbitQuaternions));
}

} // namespace odometry
