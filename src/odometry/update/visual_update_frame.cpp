// The frame around the tracks of a visual update: the candidates' order,
// the gates and batch of the frame, and what the frame's end closes.

#include "odometry/update/visual_update_implementation.h"

#include "odometry/update/accepted_taper.h"

#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/detect/dynamic_threshold.h"
#include "tracker/frame/frame.h"
#include "util/base/error.h"

namespace odometry {
namespace {

// Prepares a frame of visual updates and closes it. The candidates are put in the sampler's order,
// and the frame start turns pixel settings into normalized image units and empties the batch and
// the held rows. Rows then wait in the work area, counted by stackedRows and heldRows, until the
// batch is flushed or the frame finishes. Each frame must be finished before the next one starts,
// since starting resets both counts and would drop waiting rows.
constexpr std::size_t MAX_REMEMBERED_REJECTIONS = 1000;

double focalLengthOfFirstFrame(const CameraFrameList &frames) {
    // Null frames and frames without a camera are skipped; if none is left, the error below is
    // raised.
    for (const tracker::Frame *frame : frames) {
        if (frame && frame->camera) return frame->camera->focalLength();
    }
    util::throwError("No frames to compute visual scaling factor.");
}

} // namespace

void VisualUpdateImplementation::orderCandidates(const EKF &ekf, const PoseTrailTracks &trackStore,
                                                 const VisualUpdateFrameInput &input) {
    work.slotMap.clear();
    for (std::size_t i = 0; i < trackStore.slots().size(); ++i) work.slotMap[trackStore.slots()[i]] = int(i);
    work.order = input.candidates;
    sampler->computeVisualUpdateTrackOrder(ekf, trackStore, input.features, input.slamTrackIndex, work.slotMap,
                                           input.referenceValue, generator, work.order);
}

VisualUpdateFrame VisualUpdateImplementation::startFrame(const EKF &ekf, const VisualUpdateFrameInput &input) {
    const auto &core = parameters.core;
    VisualUpdateFrame frame;
    const double f = focalLengthOfFirstFrame(input.frames);
    frame.focalLength = f;
    frame.rmsGate = core.visualUpdateSecondaryNoisePixels / f;
    // An adaptive threshold, when there is one, replaces the configured gate noise, and is in
    // pixels like it: 2 pixels at a focal length of 500 give 0.004.
    frame.gateNoise = (gateThreshold ? double(gateThreshold->value()) : core.visualUpdateNoisePixels) / f;
    frame.updateNoise = core.visualUpdateBatchNoisePixels / f;
    frame.robustRms = core.visualUpdateRobustRmsPixels / f;
    frame.driftSpan = core.visualUpdateDriftTrendPixels / f;

    frame.stacking = core.visualUpdateAlwaysBatched || !input.allowTriangulatedTracks;
    frame.stateDimension = ekf.stateSize();
    // Adding 0.5 before the truncation rounds to the nearest row count: 101 states at a factor of
    // 1.5 give 151.5, hence 152 rows.
    frame.batchSize = Eigen::Index(frame.stateDimension * core.visualUpdateBatchFactor + 0.5);
    if (frame.stacking) {
        // Resized only when the shape changes, so a steady state allocates nothing.
        if (work.batchH.rows() != frame.batchSize || work.batchH.cols() != frame.stateDimension)
            work.batchH.resize(frame.batchSize, frame.stateDimension);
        if (work.batchZ.size() != frame.batchSize) work.batchZ.resize(frame.batchSize);
        if (work.batchPrediction.size() != frame.batchSize) work.batchPrediction.resize(frame.batchSize);
        work.batchH.setZero();
        work.batchZ.setZero();
        work.batchPrediction.setZero();
    }
    stackedRows = 0;
    if (core.visualUpdateAcceptedTaper > 0 && core.visualUpdateMaxAccepted > 0) {
        frame.cap = core.visualUpdateMaxAccepted;
        frame.taper = core.visualUpdateAcceptedTaper;
        frame.taperHead = taperHeadSize(frame.cap);
    }
    work.acceptedLevels.clear();
    work.heldTracks.clear();
    work.heldRows = 0;
    return frame;
}

void VisualUpdateImplementation::flushBatch(EKF &ekf, double noise) {
    if (stackedRows == 0) return;
    // Only the filled top rows enter the filter; the rest of the batch is unused space.
    ekf.measurementUpdate(work.batchH.topRows(stackedRows), work.batchPrediction.head(stackedRows),
                          work.batchZ.head(stackedRows), noise);
    stackedRows = 0;
}

bool VisualUpdateImplementation::reachedFrameLimits(const VisualUpdateFrame &frame,
                                                    const VisualUpdateResult &result) const {
    const auto &core = parameters.core;
    // The taper goes on past the cap to the track whose weight reaches 0.
    const int maxAccepted = core.visualUpdateMaxAccepted + frame.taper;
    // A limit of 0 or less is off. With a cap of 20 and a taper of 5, the frame goes on until 25
    // tracks are accepted.
    return (core.visualUpdateMaxAccepted > 0 && result.accepted >= maxAccepted) ||
           (core.visualUpdateMaxTracks > 0 && frame.triangulations >= core.visualUpdateMaxTracks);
}

void VisualUpdateImplementation::finishFrame(EKF &ekf, const VisualUpdateFrame &frame,
                                             const VisualUpdateResult &result) {
    // Held tracks go first because their update also takes the rows still stacked and zeroes
    // stackedRows. The flush after it then acts only when no track was held.
    applyHeldTracks(ekf, frame);
    if (frame.stacking) flushBatch(ekf, frame.updateNoise);
    if (gateThreshold && result.considered >= 1) gateThreshold->update(float(result.considered - result.accepted));
    // Past the limit the whole set is forgotten at once, not just its oldest entries.
    if (rejectedTracks.size() > MAX_REMEMBERED_REJECTIONS) rejectedTracks.clear();
    ekf.symmetrizeCovariance();
    counts.endFrame();
}

} // namespace odometry
