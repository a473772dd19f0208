// The sliding-window session's step for one synchronised sample: the IMU
// part goes to the estimator, and a sample with a frame set is tracked and
// handed on as a frame record, whose step writes the output.

#include "odometry/pointcloud/lidar_sweep_keeping.h"
#include "odometry/records/debug_api.h"
#include "odometry/windowsession/aft_output_converter.h"
#include "odometry/windowsession/aft_session_implementation.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"
#include "util/timing/time_statistics.h"

#include <cstdio>

namespace odometry {
namespace {

// True when at least one flag is set, which means the pose could only take effect by changing the
// estimate.
bool asksForCorrection(const ExternalPoseState::Result &result) {
    return result.setPosition || result.setHorizontalPosition || result.setOrientation || result.rotateYaw ||
           result.positionUpdate || result.altitudeUpdate || result.orientationUpdate;
}

} // namespace

// Each sample feeds the gyroscope rotation and the estimator, but only one that begins a key frame
// and carries a frame set goes on to tracking and output. The tracker's result passes through
// `state->frame` to processFrame(), whose result the converter turns into `output`.
BackEnd::ProcessResult AftSessionImpl::process(const SyncedSample &sample,
                                               const std::vector<slam::PoseSample> &globalPoses,
                                               const std::optional<util::GnssConverter> &, Output &output) {
    skipGlobalPoses(globalPoses);
    lastImuTime = sample.imu.time;
    // Comes before the early returns, so that the samples between two frame sets count towards the
    // rotation trackFrame() reads.
    gyroscopeRotation->addSample(sample.imu.time, sample.imu.gyroscope);
    // True at the first sample of a session, also after a reset. The converter is built right
    // after the estimator because it holds on to it.
    if (!estimator) {
        DebugPublisher *publisher = state->debugApi ? state->debugApi->publisher : nullptr;
        estimator = state->buildEstimator(*state->parameters, publisher ? publisher->slamPublisher(0) : nullptr,
                                          publisher ? publisher->slamPublisher(1) : nullptr);
        if (!estimator) util::throwError("The sliding-window estimator is not available in this build.");
        outputConverter = buildAftOutputConverter(*state->parameters, *estimator);
    }
    Eigen::Vector3d predictedPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d predictedOrientation(1, 0, 0, 0);
    const slam::KeyFrame *begun = estimator->addSample(estimatorSample(sample));
    if (!begun) return NO_OUTPUT;
    // Replaces the identity pose above with the begun key frame's pose, the prediction the tracker
    // may start from.
    outputConverter->keyFramePose(*begun, predictedPosition, predictedOrientation);
    if (!sample.frameSet) return NO_OUTPUT;

    trackFrame(sample, predictedPosition, predictedOrientation);
    // Must follow trackFrame(), because it copies the tracker output that call has just written.
    fillFrameRecord(sample);
    outputConverter->reset(output);
    slam::SlamAft::FrameResult result;
    // `output` has already been reset when this returns early, so the caller must not read it on
    // NO_OUTPUT. `state->lastOutput` still holds the previous frame's output.
    if (!estimator->processFrame(state->frame, result)) return NO_OUTPUT;
    {
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "window output");
        outputConverter->convert(*result.map, *result.newest, result.sample, result.tracking, result.failed, output);
    }
    finishOutput(sample, output);
    return OUTPUT;
}

// The window cannot take corrections from external or global poses: any
// that asks for one is dropped, as is every one without an external pose
// state, rather than failing the step (which would end the odometry).
void AftSessionImpl::skipGlobalPoses(const std::vector<slam::PoseSample> &globalPoses) {
    for (const slam::PoseSample &pose : globalPoses) {
        // Starts as true so that, without an external pose state, the pose counts as dropped.
        bool skipped = true;
        if (externalPoseState) {
            ExternalPoseState::Result result;
            if (isPositionOnly(pose)) {
                externalPoseState->processPositionSample(result, pose, *vioAdapter);
            } else {
                externalPoseState->processPoseSample(result, pose, *vioAdapter);
            }
            skipped = asksForCorrection(result);
        }
        // The counter moves only for dropped poses, as the test for `skipped` comes first: 250 of
        // them print three warnings, at the 1st, 101st and 201st. It lives in the state, so a
        // reset does not restart it.
        if (skipped && state->globalPoseWarning.countAndCheck()) {
            std::fprintf(stderr, "Orvanta WARN: The sliding-window back end does not apply global pose corrections; "
                                 "ignoring them.\n");
        }
    }
}

slam::SlamAft::Sample AftSessionImpl::estimatorSample(const SyncedSample &sample) const {
    slam::SlamAft::Sample imu;
    imu.time = sample.imu.time;
    imu.hasFrame = sample.frameSet != nullptr;
    if (sample.frameSet) imu.frameTime = sample.frameSet->time;
    imu.gyroscope = sample.imu.gyroscope.cast<float>();
    imu.accelerometer = sample.imu.accelerometer.cast<float>();
    imu.referencePosition = state->referencePosition;
    const Eigen::Vector4d &q = state->referenceOrientation;
    // Stored world-to-IMU; the estimator takes IMU-to-world.
    if ((q.array().abs() > 1e-12).any()) {
        // The conjugate is the inverse only for a unit quaternion, hence the normalisation first:
        // (2, 0, 0, 0) becomes (1, 0, 0, 0). An all-zero one has no direction to normalise and
        // takes the identity branch.
        imu.referenceOrientation = util::quaternionFromScalarFirst(q).normalized().conjugate().cast<float>();
    } else {
        imu.referenceOrientation = Eigen::Quaternionf::Identity();
    }
    return imu;
}

void AftSessionImpl::trackFrame(const SyncedSample &sample, const Eigen::Vector3d &predictedPosition,
                                const Eigen::Vector4d &predictedOrientation) {
    const std::shared_ptr<tracker::FrameSet> &frameSet = sample.frameSet;
    DebugPublisher *publisher = state->debugApi ? state->debugApi->publisher : nullptr;
    // The adapter still holds the previous frame's output here, so frames are published only once
    // an earlier output had the tracking status.
    if (publisher && vioAdapter->predictionAvailable()) publisher->onFrame(sample);
    if (settings.predictedPoseForTracking) {
        // Makes the prediction the adapter's current pose and moves the last output's pose into
        // its trail, so the tracker can compare the two. It has to happen before apply().
        vioAdapter->setCurrentPose(sample.imu.time, predictedPosition, predictedOrientation);
    }
    // The input record is reused from frame to frame, so its flags are written anew each time.
    state->trackerInput.hasHeightAboveGround = false;
    state->trackerInput.hasGyroscopeRotation = gyroscopeRotation->known();
    state->trackerInput.gyroscopeRotation = gyroscopeRotation->rotation();
    {
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "tracking");
        trackerControl->apply(*vioAdapter, frameSet, state->trackerInput, state->trackerOutput);
    }
    // Only after the tracker has used the rotation: the next one then starts at this frame set.
    gyroscopeRotation->restart();
    frameSet->getVioFrames(state->vioFrames);
    // Gets the tracks before fillFrameRecord() copies them, so that changes made to them here
    // reach the estimator's frame record.
    pointCloudHandler->attachFeatureDepths(*frameSet, state->vioFrames, state->trackerOutput.tracks);
}

void AftSessionImpl::fillFrameRecord(const SyncedSample &sample) {
    const tracker::FrameSet &frameSet = *sample.frameSet;
    slam::FrameInput &frame = state->frame;
    const TrackerControl::Output &tracked = state->trackerOutput;
    frame.tracks = tracked.tracks;
    frame.descriptors = tracked.descriptors;
    frame.descriptorSlots = tracked.descriptorSlots;
    frame.frameSet = sample.frameSet;
    frame.frameNumber = frameSet.sequenceIndex;
    frame.stationary = tracked.stationary;
    // The record is reused, so the optional pose and the cloud are cleared. Otherwise a frame
    // without either would hand on those of an earlier frame.
    frame.externalPoseSample.reset();
    frame.pointCloud = util::PointCloud();
    frameSet.getVioFrames(state->vioFrames);
    if (externalPoseState) frame.externalPoseSample = externalPoseState->popUpTo(frameSet.time);

    keepLidarSweeps(state->lidarSamples, sample.lidar, {settings.lidarKind, false}, *vioAdapter);
    const tracker::Frame *first = util::at(state->vioFrames, 0);
    // The sweeps are processed with the first camera's predicted pose. With no sweep kept or no
    // such frame, the record keeps the empty cloud set above.
    if (!state->lidarSamples.empty() && first) {
        pointCloudHandler->processLidar(*vioAdapter, state->lidarSamples, frame.pointCloud, frame.frameNumber,
                                        frameSet.time, vioAdapter->predictedWorldToCamera(first->imuToCamera()));
    }
}

void AftSessionImpl::finishOutput(const SyncedSample &sample, Output &output) {
    const tracker::FrameSet &frameSet = *sample.frameSet;
    // The adapter copies the output before the grading below, so predictionAvailable() on the next
    // frame goes by the converter's status, not by the graded one.
    vioAdapter->setOutput(output);
    output.time = sample.imu.time;
    output.number = frameSet.number;
    output.setPoseTime(sample.imu.time);
    output.setPoseFrameNumber(frameSet.sequenceIndex);

    state->trackCount = static_cast<int>(state->trackerOutput.tracks.size());
    state->pointFeatureCount = output.pointCloud ? static_cast<int>(output.pointCloud->size()) : 0;
    // A hint of 60 is used as it is; 0 or -1 gives 30.
    const double cameraRate = settings.cameraFpsHint > 0.0 ? settings.cameraFpsHint : 30.0;
    // The counts and the status update go in for each output, tracking or not, and before the
    // grade is read below.
    qualityEstimator->addVisualUpdateResult({state->trackCount, state->pointFeatureCount}, output.time, cameraRate);
    qualityEstimator->updateStatus(state->trackerOutput, output.time);
    // Only a tracking status is replaced by the grade; the converter's other statuses pass through
    // unchanged.
    if (output.status == outputStatus::TRACKING) {
        output.status = qualityEstimator->trackingStatus();
        output.trackingQuality = qualityEstimator->quality();
        // The reference pose goes to the estimator with the next sample and survives a reset, so
        // it moves only while the grade says tracking. Otherwise the last good pose stays.
        if (qualityEstimator->isTracking()) {
            state->referencePosition = output.position();
            state->referenceOrientation = output.orientation();
        }
    }
    output.stationaryVisual = state->trackerOutput.stationary;
    // Saved once the fields are final, since processTrigger() and statusString() answer from this
    // copy.
    state->lastOutput = output;
    publishMotion(sample, output);
}

void AftSessionImpl::publishMotion(const SyncedSample &sample, const Output &output) const {
    DebugPublisher *publisher = state->debugApi ? state->debugApi->publisher : nullptr;
    if (!publisher) return;
    const Eigen::Matrix3d r = util::quaternionToRotationMatrix(util::QuaternionWxyz(output.orientation()));
    // The bias is taken off in the sensor's axes, before the rotation: a reading of 0.10 with a
    // bias of 0.02 leaves 0.08 to rotate.
    const Eigen::Vector3d rate = r * (sample.imu.gyroscope - output.biasMeanGyroscopeAdditive());
    const Eigen::Vector3d acceleration =
        r * sample.imu.accelerometer.cwiseProduct(output.biasMeanAccelerometerTransform()) -
        output.biasMeanAccelerometerAdditive();
    publisher->onMotion(rate.cast<float>(), acceleration.cast<float>());
    publisher->onPose(output.time, output.position(), output.orientation());
}

} // namespace odometry
