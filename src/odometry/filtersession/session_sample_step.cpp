// The filter back end's step for one synchronised sample: initialisation,
// external poses, the IMU prediction, the auxiliary updates, and the frame
// stage when the sample carries a frame set.

#include "odometry/filtersession/session_implementation.h"
#include "odometry/records/debug_api.h"
#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/timing/time_statistics.h"

#include <cmath>
#include <cstdio>

namespace odometry {
namespace {

// Gyroscope and accelerometer readings further apart than this are reported.
constexpr double MAX_ACC_GYRO_TIME_DIFFERENCE = 0.025;

} // namespace

// Each sample passes a fixed order of steps, and the return value depends on how far it gets:
// OUTPUT for a provisional pose before initialisation, frameStep's result when a frame set is
// used, and NO_OUTPUT otherwise. A sample without a frame thus still moves the filter.
BackEnd::ProcessResult SessionImpl::process(const SyncedSample &sample,
                                            const std::vector<slam::PoseSample> &poseSamples,
                                            const std::optional<util::GnssConverter> &gnss, Output &out) {
    out.globalStatus = 0;
    // The copy exists because the velocity generator may write its velocity into it. The velocity
    // update and frameStep read the copy; initStep and the other updates read the untouched
    // sample.
    sampleCopy = sample;
    const double t = sample.imu.time;

    imuFps->addFrame(t);
    context->trackingQuality->addImuSample(imuFps->getFps(), sample);
    if (sample.frameSet) {
        cameraFps->addFrame(sample.frameSet->inputTime);
        publishUpdate(DebugPublisher::Update::FRAME_SAMPLE, t);
    }

    if (context->velocityGenerator) {
        for (const slam::PoseSample &pose : poseSamples) context->velocityGenerator->addPosition(pose);
        context->velocityGenerator->generate(t, sampleCopy.velocity);
    }

    // 0 means still waiting, 1 a provisional pose written to out, 2 initialised. The sample that
    // completes initialisation gets 2 and so goes on through the prediction below.
    const int init = initStep(sample, poseSamples, gnss, out);
    if (init == 0) return NO_OUTPUT;
    if (init == 1) return OUTPUT;

    // External poses go in before the IMU prediction, so they meet the state as it stood before
    // this sample. An alignment they reach already opens the globallyAligned gates below for the
    // same sample.
    externalPoseStep(poseSamples, t, out);

    const double accGyroDifference = std::abs(sample.imu.time - sample.imu.accelerometerTime);
    if (accGyroDifference > MAX_ACC_GYRO_TIME_DIFFERENCE)
        std::fprintf(stderr, "Orvanta WARN: Large acc-gyro timestamp difference: %.3f\n", accGyroDifference);

    {
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "propagation");
        ekf->processImu(t, sample.imu.gyroscope, sample.imu.accelerometer);
        ekf->normalizeQuaternions(true);
    }
    lastAccelerometer = sample.imu.accelerometer;
    gyroscopeSinceFrame += sample.imu.gyroscope;
    gyroscopeRotation->addSample(t, sample.imu.gyroscope);
    ++gyroscopeSamplesSinceFrame;

    if (sample.calibratedMagnetometer && globallyAligned) magnetometerUpdate(*sample.calibratedMagnetometer);
    if (headingState && sample.heading) headingUpdate(*sample.heading);
    if (sampleCopy.velocity && globallyAligned) velocityUpdate(*sampleCopy.velocity);
    if (sample.speed && settings.useSpeed) speedUpdate(*sample.speed);

    if (settings.imuStationarityDetection) {
        stationarityDetector->addSample(sample.imu.accelerometer);
        // An accelerometer cannot tell gliding at a steady speed (a cart, a
        // vehicle, a smooth hand) from standing still, and the filter freezes
        // its state while stationary; a camera that sees the scene move vetoes.
        const bool cameraSeesMotion = trackerOutput.visualMotion == TrackerControl::MOTION;
        // Set on each sample, so the end of a standstill also clears the flag. trackerOutput dates
        // from an earlier frame at this point, as frameStep runs last.
        ekf->setStationary(stationarityDetector->isStationary() && !cameraSeesMotion);
    }
    if (settings.initialZeroVelocityUpdates && velocityNotYetUpdated) ekf->initialZeroVelocityUpdate();
    // With the defaults of SessionSettings, a speed of 1.5 exceeds the threshold 1.4 and the
    // filter is given the value 0.0 with deviation 0.0001; exactly 1.4 is left alone.
    if (settings.horizontalSpeedLimit && ekf->horizontalSpeed() > settings.horizontalSpeedLimitThreshold)
        ekf->updateHorizontalSpeed(settings.horizontalSpeedLimitValue, settings.horizontalSpeedLimitStd);

    if (settings.useAltitude) {
        feedBarometer(sample, gnss);
        if (sample.calibratedAltitude && settings.useCalibratedAltitude)
            processCalibratedAltitudeSample(*sample.calibratedAltitude, gnss);
    }

    if (settings.conditionOnLastPosePeriod > 0.0) {
        double filterTime = 0.0;
        if (!ekf->time(filterTime)) util::throwInternalError(263);
        // A lastConditioningTime of 0.0 stands for never, so the first sample that gets here
        // conditions at once. With a period of 2 s and a run at filter time 10.0, the next comes
        // at the first sample from 12.0 on.
        if (lastConditioningTime == 0.0 || filterTime - lastConditioningTime >= settings.conditionOnLastPosePeriod) {
            trailTracks.clearSlots();
            ekf->conditionOnLastPose();
            lastConditioningTime = filterTime;
        }
    }

    // Cleared on samples without a frame too, so the points of one frame do not linger until the
    // next.
    ownPoints.clear();
    if (sample.frameSet && settings.useCameraFrames) return frameStep(sampleCopy, sample.frameSet, gnss, out);
    return NO_OUTPUT;
}

// The state is built on the first sample that brings poses and is kept in the context from then
// on. Samples without poses still reach the two checks at the end, so globalStatus can stay 1
// between poses; globallyAligned is only raised here, not cleared.
void SessionImpl::externalPoseStep(const std::vector<slam::PoseSample> &poseSamples, double imuTime, Output &out) {
    if (!poseSamples.empty() && !context->externalPoseState &&
        (settings.externalPoseStateEnabled || settings.externalPoseStateForGlobalPoses))
        context->externalPoseState = ExternalPoseState::build(parameters, globallyAligned);
    ExternalPoseState *state = context->externalPoseState.get();
    if (!state) return;
    for (const slam::PoseSample &pose : poseSamples) {
        ExternalPoseState::Result result;
        if (isPositionOnly(pose))
            state->processPositionSample(result, pose, *vioAdapter);
        else
            state->processPoseSample(result, pose, *vioAdapter);
        // Applied before the next pose is handled and before the distance check, which thus
        // compares the pose with the filter position after this result.
        applyExternalPoseStateResult(result);
        if (settings.globalPositionCheckSigma > 0.0)
            context->trackingQuality->checkGlobalPositionDistance(pose.position, pose.positionCovariance,
                                                                  ekf->position());
    }
    if (state->isAligned()) globallyAligned = true;
    if (state->hasRecentUpdate(imuTime)) out.globalStatus = 1;
}

int SessionImpl::initStep(const SyncedSample &sample, const std::vector<slam::PoseSample> &poseSamples,
                          const std::optional<util::GnssConverter> &gnss, Output &out) {
    VioInit &init = *context->vioInit;
    if (init.isInitialized()) return 2;
    for (const slam::PoseSample &pose : poseSamples) init.addPoseSample(pose);
    if (sample.calibratedMagnetometer)
        init.addMagnetometerSample(sample.calibratedMagnetometer->time, sample.calibratedMagnetometer->field,
                                   sample.calibratedMagnetometer->declinationDegrees);
    if (sample.heading) init.addHeadingSample(*sample.heading);

    std::optional<VioInit::InitialState> state;
    const VioInit::Result code = init.process(sample, state);
    if (state) {
        if (state->hasVelocity)
            ekf->setInitialState(state->position, state->orientation, state->velocity, state->headingKnown,
                                 state->velocityStd);
        else
            ekf->setInitialPose(state->position, state->orientation, state->headingKnown);
        if (state->fromExternalState) {
            if (barometer) {
                // The reset comes first, so that the altitude of the new position is the reference
                // the barometer starts from. Without a converter there is no global altitude to
                // add.
                barometer->reset();
                if (gnss)
                    barometer->addReferenceAltitude(gnss->enuToWgs(state->position).altitude, sample.imu.time, -1.0,
                                                    BarometerCalibration::ReferenceKind::GNSS_OR_ODOMETRY);
            }
            context->trackingQuality->raiseMonitoringPenalty();
        }
    }
    if (code != VioInit::NOT_INITIALIZED) {
        if (code == VioInit::GLOBAL_POSE || code == VioInit::GLOBAL_POSE_AND_VELOCITY) {
            globallyAligned = true;
            out.globallyInitialized = true;
            // An external pose state built later learns of the alignment through the flag passed
            // to build.
            if (context->externalPoseState) context->externalPoseState->setAligned();
            // A velocity from initialisation ends the zero-velocity updates that process applies
            // while this flag is set.
            if (code == VioInit::GLOBAL_POSE_AND_VELOCITY) velocityNotYetUpdated = false;
        }
        if (context->velocityGenerator && settings.velocityGeneratorInitOnly)
            context->velocityGenerator->setEnabled(false);
        return 2;
    }

    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d covariance;
    // takeOffPreview is tested last, so it is not called for a sample whose preview could not be
    // delivered.
    if (!settings.preInitializationOutput || !sample.frameSet ||
        !init.takeOffPreview(position, orientation, covariance))
        return 0;
    context->trackingQuality->updateStatus(trackerOutput, sample.imu.time);
    out.status = context->trackingQuality->trackingStatus();
    out.trackingQuality = context->trackingQuality->quality();
    out.number = sample.frameSet->number;
    if (gnss) out.globalOrigin = gnss;
    out.setPosition(position);
    out.setOrientation(orientation);
    out.setPositionCovariance(covariance);
    // A variance of 0.01 is a standard deviation of 0.1 m/s on each axis.
    out.setVelocityCovariance(0.01 * Eigen::Matrix3d::Identity());
    // A provisional pose is reported as tracking so that it is delivered.
    out.status = outputStatus::TRACKING;
    out.trackingQuality = 1.0f;
    out.globallyAligned = gnss.has_value();
    return 1;
}

} // namespace odometry
