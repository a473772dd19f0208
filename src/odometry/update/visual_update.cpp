#include "odometry/update/track_views.h"
#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/update/projection_jacobian.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/detect/dynamic_threshold.h"
#include "tracker/frame/frame.h"
#include "tracker/records/feature.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <cmath>

namespace odometry {
namespace {

constexpr std::size_t MAX_REMEMBERED_REJECTIONS = 1000;

double focalLengthOfFirstFrame(const CameraFrameList &frames) {
    for (const tracker::Frame *frame : frames) {
        if (frame && frame->camera) return frame->camera->focalLength();
    }
    util::throwError("No frames to compute visual scaling factor.");
}

// Gate result of a residual that no test can judge.
constexpr int GATE_REJECTED_CHI_SQUARED = 3;

} // namespace

VisualUpdate::~VisualUpdate() = default;

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

VisualUpdateImplementation::VisualUpdateImplementation(const Parameters &parameters)
    : parameters(parameters), workspace(parameters.core), sampler(TrackSampler::build(parameters)),
      gateThreshold(parameters.core.visualUpdateDynamicThreshold
                        ? tracker::DynamicThreshold::buildForVisualUpdate(parameters.core)
                        : nullptr),
      generator(parameters.core.randomNumberSeed), counts(parameters.core.visualUpdateDebugFlag) {}

VisualUpdateImplementation::~VisualUpdateImplementation() = default;

MeasurementModelStatus VisualUpdateImplementation::computeMeasurementModel(const MeasuredTrack &track,
                                                                           TriangulatedPoint &result) {
    if (track.useStereoPoints && parameters.core.useStereoTriangulation)
        return fuseStereoPoints(workspace, track, result);
    if (parameters.core.visualUpdateAlternativeModel) return track.triangulateLinear(result);
    return triangulateInverseDepthIterative(workspace, track, result);
}

bool VisualUpdateImplementation::isFarStereoTrack(const EKF &ekf, PoseTrailTracks &trackStore,
                                                  const CameraFrameList &frames, std::int32_t trackId) {
    std::size_t length = 0;
    const int code = trackStore.selectTracks(trackId, work.observations, parameters.core.visualUpdateFrameSelection,
                                             generator, true, length);
    if (code != 1 || length < std::size_t(std::max(0, parameters.core.visualUpdateMinTrackLength))) return false;
    trackStore.gatherMeasurements(trackId, work.observations, work.viewPoints, work.imageVelocities, work.z);
    collectCameraPoses(ekf, frames, work.observations, work.cameraPoses);
    MeasuredTrack track(work.viewPoints, work.imageVelocities, work.cameraPoses);
    track.observations = work.observations;
    track.selectionCode = 1;
    track.useStereoPoints = trackStore.copyTrackStates(trackId, work.observations, work.cameraPoses);
    track.withDerivatives = false;
    track.withTimeShift = false;
    computeMeasurementModel(track, work.point);
    return (work.point.position - work.cameraPoses.front().center).norm() > double(parameters.core.maxTrackDistance);
}

void VisualUpdateImplementation::flushBatch(EKF &ekf, double noise) {
    if (stackedRows == 0) return;
    ekf.measurementUpdate(work.batchH.topRows(stackedRows), work.batchPrediction.head(stackedRows),
                          work.batchZ.head(stackedRows), noise);
    stackedRows = 0;
}

void VisualUpdateImplementation::update(EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                                        const std::vector<tracker::Feature> &features,
                                        const std::vector<SlamTrackPoint> &slamPoints,
                                        const SlamTrackIndex &slamTrackIndex,
                                        std::vector<VisualUpdateTrack> &usedTracks, bool allowTriangulatedTracks,
                                        bool allowNewLandmarks, std::optional<double> referenceValue,
                                        const std::vector<std::size_t> &candidates, VisualUpdateResult &result,
                                        VisualUpdateDebugOutput *debugOutput) {
    const auto &core = parameters.core;
    const auto &slam = parameters.slam;

    usedTracks.clear();
    work.slotMap.clear();
    for (std::size_t i = 0; i < trackStore.slots().size(); ++i) work.slotMap[trackStore.slots()[i]] = int(i);
    work.order = candidates;
    sampler->computeVisualUpdateTrackOrder(ekf, trackStore, features, slamTrackIndex, work.slotMap, referenceValue,
                                           generator, work.order);

    const double f = focalLengthOfFirstFrame(frames);
    double rmsGate = core.visualUpdateSecondaryNoisePixels / f;
    double gateNoise = (gateThreshold ? double(gateThreshold->value()) : core.visualUpdateNoisePixels) / f;
    const double updateNoise = core.visualUpdateBatchNoisePixels / f;

    const bool stacking = core.visualUpdateAlwaysBatched || !allowTriangulatedTracks;
    const int stateDimension = ekf.stateSize();
    const Eigen::Index batchSize = Eigen::Index(stateDimension * core.visualUpdateBatchFactor + 0.5);
    if (stacking) {
        if (work.batchH.rows() != batchSize || work.batchH.cols() != stateDimension)
            work.batchH.resize(batchSize, stateDimension);
        if (work.batchZ.size() != batchSize) work.batchZ.resize(batchSize);
        if (work.batchPrediction.size() != batchSize) work.batchPrediction.resize(batchSize);
        work.batchH.setZero();
        work.batchZ.setZero();
        work.batchPrediction.setZero();
    }
    stackedRows = 0;

    const bool slamPointsInUpdate = slam.fixedMap && slam.slamVioUpdateMode == 3;
    const std::size_t minLength = std::size_t(std::max(0, core.visualUpdateMinTrackLength));
    int triangulations = 0;

    for (std::size_t featureIndex : work.order) {
        counts.countConsidered();
        const tracker::Feature &feature = util::at(features, featureIndex);
        const std::int32_t trackId = feature.id;
        const auto slot = work.slotMap.find(trackId);
        const bool inState = slot != work.slotMap.end();
        int slamIndex = -1;
        if (slamPointsInUpdate) {
            const auto it = slamTrackIndex.find(trackId);
            if (it != slamTrackIndex.end()) slamIndex = it->second;
        }
        const bool known = inState || slamIndex >= 0;

        bool stereo = parameters.tracker.useStereo;
        if (core.limitTrackDistance && stereo && isUsableView(feature.status[0]) && isUsableView(feature.status[1]) &&
            isFarStereoTrack(ekf, trackStore, frames, trackId))
            stereo = false;

        std::size_t length = 0;
        const int selectionCode = trackStore.selectTracks(trackId, work.observations, core.visualUpdateFrameSelection,
                                                          generator, stereo, length);
        if (!known && core.visualUpdateTrackScoring != 2 && length < minLength) {
            counts.countStatus(TRACK_TOO_SHORT);
            continue;
        }
        if (!allowTriangulatedTracks && !known) continue;
        if (core.visualUpdateRememberFailures && rejectedTracks.count(trackId)) {
            counts.countStatus(TRACK_PREVIOUSLY_REJECTED);
            continue;
        }

        work.viewPoints.clear();
        work.imageVelocities.clear();
        trackStore.gatherMeasurements(trackId, work.observations, work.viewPoints, work.imageVelocities, work.z);
        collectCameraPoses(ekf, frames, work.observations, work.cameraPoses);
        bool useStereoPoints = false;
        if (stereo && core.useStereoTriangulation)
            useStereoPoints = trackStore.copyTrackStates(trackId, work.observations, work.cameraPoses);

        VisualUpdateTrack record;
        record.trackId = trackId;
        record.pixel = {feature.point[0].x, feature.point[0].y};

        MeasurementModelStatus modelStatus = MeasurementModelStatus::NOT_TRIANGULATED;
        int landmarkSlot = -1;
        if (known) {
            if (inState) {
                landmarkSlot = slot->second;
                work.point.position = ekf.pointEntry(landmarkSlot);
                record.kind = VisualUpdateTrackKind::STATE_LANDMARK;
            } else {
                work.point.position = util::at(slamPoints, std::size_t(slamIndex)).position;
                record.kind = VisualUpdateTrackKind::SLAM_MAP_POINT;
            }
            work.point.positionJacobians.clear();
            work.point.orientationJacobians.clear();
        } else {
            MeasuredTrack track(work.viewPoints, work.imageVelocities, work.cameraPoses);
            track.observations = work.observations;
            track.selectionCode = selectionCode;
            track.useStereoPoints = useStereoPoints;
            track.withDerivatives = true;
            track.withTimeShift = core.estimateTimeShift;
            modelStatus = computeMeasurementModel(track, work.point);
            const double d = (work.point.position - work.cameraPoses.front().center).norm();
            if (modelStatus == MeasurementModelStatus::VALID &&
                (d < core.minTriangulationDistance || d > core.maxTriangulationDistance))
                modelStatus = MeasurementModelStatus::OUTSIDE_DISTANCE;
            if (modelStatus != MeasurementModelStatus::VALID) {
                work.point.positionJacobians.clear();
                work.point.orientationJacobians.clear();
            }
            record.kind = VisualUpdateTrackKind::TRIANGULATED;
            ++triangulations;
        }
        ++result.considered;
        record.point = work.point.position;

        const ProjectionJacobianInput input{work.point,
                                            work.imageVelocities,
                                            work.cameraPoses,
                                            work.observations,
                                            stateDimension,
                                            !stacking,
                                            landmarkSlot >= 0 ? ekf.pointEntryIndex(landmarkSlot) : -1,
                                            core.estimateTimeShift};
        const std::int32_t buildStatus = computeProjectionJacobian(input, work.H, work.h, ekf.stateIndex());

        bool failed = false;
        bool gateRan = false;
        int gateResult = 1;
        if (buildStatus != PROJECTION_VALID || (!known && modelStatus != MeasurementModelStatus::VALID)) {
            failed = true;
        } else {
            gateRan = true;
            // A residual no test can judge never reaches the filter.
            if (!(work.z - work.h).allFinite() || !work.H.allFinite())
                gateResult = GATE_REJECTED_CHI_SQUARED;
            else
                gateResult = ekf.measurementTest(work.H, work.h, work.z, gateNoise, rmsGate);
            if (gateResult != 0) {
                record.kind = VisualUpdateTrackKind::GATE_REJECTED;
                gateNoise *= core.visualUpdateRetryNoiseScale;
                rmsGate *= core.visualUpdateRetryNoiseScale;
                failed = true;
            }
        }

        if (!failed) {
            const bool promote = !known && allowNewLandmarks && length >= minLength && slam.slamVioUpdateMode != 4 &&
                                 feature.frameIndex[0] == 0;
            const int newSlot = promote ? trackStore.assignSlot(trackId) : -1;
            if (newSlot != -1) {
                ekf.resetPoint(newSlot, work.point.position);
            } else if (stacking && work.H.rows() <= batchSize) {
                if (stackedRows + work.H.rows() > batchSize) flushBatch(ekf, updateNoise);
                work.batchH.middleRows(stackedRows, work.H.rows()) = work.H;
                work.batchPrediction.segment(stackedRows, work.h.size()) = work.h;
                work.batchZ.segment(stackedRows, work.z.size()) = work.z;
                stackedRows += work.H.rows();
            } else {
                // Too many rows for the batch: on its own.
                ekf.measurementUpdate(work.H, work.h, work.z, updateNoise);
            }
            ++result.accepted;
            trackStore.setTrackUsed(trackId, work.observations, core.visualUpdateFrameSelection);
            if (!known) result.usedTriangulated.push_back(featureIndex);

            auto &stored = trackStore.newestEntry().tracks.at(trackId);
            if (stored.cameraIndex[0] < 0 || stored.cameraIndex[1] < 0) {
                Eigen::Vector3d c;
                Eigen::Matrix3d a;
                computeCameraPose(ekf, frames, work.observations.front(), c, a);
                const Eigen::Vector3d pc = a * (work.point.position - c);
                const double minD = core.minTriangulationDistance, maxD = core.maxTriangulationDistance;
                if (minD * minD < pc.squaredNorm() && pc.squaredNorm() < maxD * maxD)
                    stored.inverseDepthPoint = Eigen::Vector3d(pc.x() / pc.z(), pc.y() / pc.z(), 1.0 / pc.z());
            }
        }

        bool remembered = false;
        if (failed && core.visualUpdateRememberFailures) {
            rejectedTracks.insert(trackId);
            result.rejectedIds.push_back(trackId);
            remembered = true;
        }
        if (debugOutput) {
            VisualUpdateTrackDebug &d = debugOutput->tracks.emplace_back();
            d.buildStatus = buildStatus;
            d.modelStatus = std::uint8_t(modelStatus);
            d.selectionCode = selectionCode;
            d.passed = gateRan && gateResult == 0;
            d.remembered = remembered;
            d.frameIndices = feature.frameIndex;
            fillTrackDebugPixels(d, work.observations, work.z, work.h, frames, feature.frameIndex[0]);
        }
        counts.count(std::uint8_t(modelStatus), buildStatus, gateResult, gateRan);

        if ((core.visualUpdateMaxAccepted > 0 && result.accepted >= core.visualUpdateMaxAccepted) ||
            (core.visualUpdateMaxTracks > 0 && triangulations >= core.visualUpdateMaxTracks))
            break;
        if (feature.frameIndex[0] == 0 && (known || modelStatus == MeasurementModelStatus::VALID))
            usedTracks.push_back(record);
    }

    if (stacking) flushBatch(ekf, updateNoise);
    if (gateThreshold && result.considered >= 1) gateThreshold->update(float(result.considered - result.accepted));
    if (rejectedTracks.size() > MAX_REMEMBERED_REJECTIONS) rejectedTracks.clear();
    ekf.symmetrizeCovariance();
    counts.endFrame();
}

} // namespace odometry
