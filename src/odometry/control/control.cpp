/*
 * Takes sensor inputs through to pose outputs. Gyro and accelerometer values pass optional anomaly
 * filters, are paired and checked, then join the other inputs in the synchroniser, which calls
 * back with synchronised samples. That call filters global poses, feeds the barometer and
 * magnetometer models and runs the active back end, in this order and under one mutex. The output
 * then updates the tracking status, may cause the back end to be rebuilt, and goes to the front
 * end or the callback. The active back end is a plain pointer into one of two owned sessions, so
 * pointer and session must change together.
 */
#include "odometry/control/control.h"

#include "odometry/control/control_settings.h"
#include "odometry/control/front_end.h"
#include "odometry/control/imu_plausibility.h"
#include "odometry/control/imu_sample_sync.h"
#include "odometry/control/sample_sync.h"
#include "odometry/records/debug_api.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"
#include "util/timing/time_statistics.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace odometry {
namespace {

// Raw values of Output::status, as trackStatus compares them; the output rules in
// deliverStepOutput use the API's enum instead.
constexpr int STATUS_NOT_INITIALIZED = 0;
constexpr int STATUS_LOST = 3;

// An empty builder throws with the part's name, so a setting that asks for an absent part fails at
// once and not at first use. Arguments are forwarded, which lets a rebuild take over an owned
// session.
template <class Part, class Builder, class... Arguments>
std::unique_ptr<Part> buildPart(const Builder &builder, const char *name, Arguments &&...arguments) {
    if (!builder) util::throwError("The %s is not available in this build.", name);
    return builder(std::forward<Arguments>(arguments)...);
}

// √‖C_xy‖_F: the horizontal uncertainty of a position covariance.
double horizontalUncertainty(const Eigen::Matrix3d &covariance) {
    // For a horizontal block diag(9, 0) this gives 3, the standard deviation along that axis; for
    // diag(4, 4) it gives √√32, about 2.38.
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

// The IMU path up to the synchroniser runs without the mutex; the state that a processing step
// reads or changes is used under it.
class ControlImplementation : public Control, public BackEndBase {
public:
    ControlImplementation(const Parameters &parameters, const ControlSettings &settings,
                          const OutputCallback &outputCallback, const ControlParts &parts)
        : parameters(parameters), settings(settings), parts(parts) {
        if (settings.useMagnetometer)
            magnetometer = buildPart<MagnetometerState>(parts.buildMagnetometerState, "magnetometer model", parameters);
        this->outputCallback = outputCallback;
        if (settings.gyroAnomalyFilter)
            gyroFilter = buildPart<ImuAnomalyFilter>(parts.buildImuAnomalyFilter, "IMU anomaly filter",
                                                     settings.gyroAnomalyFilterThreshold,
                                                     settings.gyroAnomalyFilterCount);
        if (settings.accAnomalyFilter)
            accFilter = buildPart<ImuAnomalyFilter>(parts.buildImuAnomalyFilter, "IMU anomaly filter",
                                                    settings.accAnomalyFilterThreshold, settings.accAnomalyFilterCount);
        imuPairing = ImuSampleSync::build(settings);
        imuPlausibility = ImuPlausibility::build();
        sampleSync =
            SampleSync::build(settings, [this](SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                                               const std::vector<SampleSync::Trigger> &triggers) {
                return onSyncedSample(sample, poses, triggers);
            });
        // With camera frames the synchroniser is told false until a back end first produces
        // output; without them it is told true from the start.
        callbackResult = !settings.useCameraFrames;
        // Must precede the filter back end, which is given a plain pointer to the barometer.
        if (settings.useAltitude)
            barometer = buildPart<Barometer>(parts.buildBarometer, "barometer model", parameters, settings.useAhrs);
        // The sliding window wins when both back ends are enabled. With neither, activeBackEnd
        // stays null and samples are processed without a step output or trigger answers.
        if (settings.useSlidingWindowBackEnd) {
            slidingWindowSession = buildPart<BackEnd>(parts.buildSlidingWindowSession, "sliding-window back end",
                                                      parameters, parts.slam, parts.slidingWindow);
            activeBackEnd = slidingWindowSession.get();
        } else if (settings.useFilterBackEnd) {
            filterSession = buildPart<EkfBackEnd>(parts.buildFilterSession, "filter back end", parameters,
                                                  barometer.get(), parts.slam);
            activeBackEnd = filterSession.get();
        }
        if (settings.useAhrs || !settings.ahrsSettings.empty())
            util::throwError("`useAhrs` requires build with VPS support.");
        if (settings.useAerialVioInit) util::throwError("`useAerialVioInit` requires build with VPS support.");
        if (!settings.vpsMapPath.empty()) util::throwError("`vpsMapPath` requires build with VPS support.");
        if (settings.useFrontEnd) frontEnd = FrontEnd::build(settings);
        // Comes last because it reads the filter's time shift and writes to both the synchroniser
        // and the front end.
        applyFrameTimeOffset();
    }

    ~ControlImplementation() override {
        {
            // Waiting for the lock lets a running step finish, and later callbacks then see
            // stopping and return false. The lock must be released before the synchroniser is
            // destroyed, or the join would wait for a worker that waits for this mutex.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        // The synchroniser goes first: it joins the worker that calls into us.
        sampleSync.reset();
    }

    void connectDebugAPI(DebugAPI &api) override {
        DebugAPI *connected = &api;
        sampleSync->setProcessor(
            [this, connected] {
                // A null publisher does not clear one that was stored earlier.
                if (connected->publisher) debug.store(connected->publisher);
                if (activeBackEnd) activeBackEnd->connectDebugAPI(*connected);
                if (barometer) barometer->connectDebugPublisher(connected->publisher);
            },
            false);
    }

    std::string statusString() override {
        // The lock keeps the back end from being replaced during the call.
        std::lock_guard<std::mutex> lock(mutex);
        return activeBackEnd ? activeBackEnd->statusString() : std::string();
    }

    void resetBackEnd(bool keepPose) override {
        // std::mutex is not recursive, so code that already holds it, such as trackStatus, has to
        // call resetBackEndLocked directly.
        std::lock_guard<std::mutex> lock(mutex);
        resetBackEndLocked(keepPose);
    }

    void addGyro(double time, const Eigen::Vector3d &value) override { addImu(gyroFilter.get(), true, time, value); }

    void addAcc(double time, const Eigen::Vector3d &value) override { addImu(accFilter.get(), false, time, value); }

    void addBarometer(double time, double pressure, std::optional<double> temperature) override {
        sampleSync->addBarometer(time, pressure, temperature);
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field) override {
        sampleSync->addMagnetometer(time, field);
    }

    void addWorldMagneticField(double time, const Eigen::Vector3d &field) override {
        sampleSync->addWorldMagneticField(time, field);
    }

    void addVelocity(double time, const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override {
        sampleSync->addVelocity(VelocitySample{time, velocity, covariance, false});
    }

    void addSpeed(double time, double speed, double standardDeviation) override {
        sampleSync->addSpeed(SpeedSample{time, speed, standardDeviation});
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override { sampleSync->addLidar(std::move(sample)); }

    void addAltitude(double time, float altitude) override {
        // The offset is added before synchronisation, so every later consumer sees the corrected
        // altitude.
        sampleSync->addAltitude(time, altitude + settings.altitudeOffset);
    }

    void addHeading(double time, float heading) override { sampleSync->addHeading(time, heading); }

    void addVpsSample(const VpsSample &) override {
        util::throwError("VPS integration is not supported in this build");
    }

    void addPoseSample(const slam::PoseSampleMaybeWgs &sample) override { sampleSync->addPoseSample(sample); }

    // With a front end, handOut and addTrigger both feed it, and their results reach the output
    // callback through this loop. It does not take the control's mutex.
    void flushFrontEndOutputs() override {
        if (!frontEnd) return;
        Output output;
        while (frontEnd->popOutput(output)) {
            if (DebugPublisher *publisher = debug.load()) {
                publisher->onPose(output.time, output.position(), output.orientation());
                publisher->onMotion(output.angularVelocity, output.acceleration);
            }
            outputCallback(output);
        }
    }

    // The frame set must not be null. Its visualization receives the two images here, before
    // ownership passes on.
    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (frameSet->visualization) {
            frameSet->visualization->primaryImage = frameSet->images[0];
            frameSet->visualization->secondaryImage = frameSet->images[1];
        }
        // Has to come before the move below, which leaves frameSet empty. A frame's time is not
        // yet on the IMU clock, hence the variant with the offset.
        if (frontEnd && settings.outputFromControl) frontEnd->addTriggerWithOffset(frameSet->time, frameSet->number);
        sampleSync->addFrame(std::move(frameSet));
    }

    void addTrigger(double time, int tag) override {
        if (frontEnd)
            frontEnd->addTrigger(time, tag);
        else
            sampleSync->addTrigger(time, tag);
    }

private:
    // Runs one gyro or accelerometer value as far as it will go. The anomaly filter may hold the
    // value back or release several at once, and each released value can complete pairs, so both
    // queues are drained in loops.
    void addImu(ImuAnomalyFilter *filter, bool leader, double time, const Eigen::Vector3d &value) {
        bool entered = false;
        if (filter) {
            filter->addSample(time, value);
            double releasedTime = 0.0;
            Eigen::Vector3d releasedValue;
            while (filter->popSample(releasedTime, releasedValue)) {
                addToPairing(leader, releasedTime, releasedValue);
                entered = true;
            }
        } else {
            addToPairing(leader, time, value);
            entered = true;
        }
        // Nothing was released, so the pairing has not changed and cannot have a new pair.
        if (!entered) return;
        ImuSample paired;
        while (imuPairing->popPaired(paired)) {
            // A rejected pair is withheld from the synchroniser and the front end alike, so both
            // work on the same IMU data.
            if (!imuPlausibility->accept(paired)) continue;
            sampleSync->addImu(paired);
            if (!frontEnd) continue;
            frontEnd->addImu(paired);
            // The trigger follows the sample so that the front end already has the data for that
            // time. Tag -1 marks it as not coming from a caller's trigger or a frame.
            if (settings.outputOnEveryImuSample) frontEnd->addTrigger(paired.time, -1);
        }
    }

    void addToPairing(bool leader, double time, const Eigen::Vector3d &value) {
        // The gyro leads the pairing and the accelerometer follows.
        if (leader)
            imuPairing->addLeader(time, value);
        else
            imuPairing->addFollower(time, value);
    }

    // The result is read after the step, so the first sample that yields an output already returns
    // true.
    bool onSyncedSample(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                        const std::vector<SampleSync::Trigger> &triggers) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return false;
        processSyncedSample(sample, poses, triggers);
        return callbackResult;
    }

    // The sample is filled in before the back end sees it: global poses are filtered first because
    // the barometer takes its references from them, and the magnetometer's calibrated value is
    // stored in the sample.
    void processSyncedSample(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                             const std::vector<SampleSync::Trigger> &triggers) {
        Output output;
        // Loaded once so that the whole step reports to the same publisher.
        DebugPublisher *publisher = debug.load();
        const bool hasFrame = sample.frameSet != nullptr;
        if (publisher && hasFrame) publisher->onSample(sample, poses, triggers);
        if (hasFrame) nextTimingIteration();

        filterGlobalPoseInputs(poses);
        // Cleared after the filtering, not instead of it: a WGS input can still set the origin.
        // The barometer then gets no references from this step.
        if (filterSession && filterSession->ignoresGlobalPoseInputs()) filteredPoses.clear();
        feedBarometer(sample);
        if (magnetometer && sample.magnetometer)
            sample.calibratedMagnetometer = magnetometer->addSample(*sample.magnetometer);

        // Set before the back end runs because a reset later in this step restarts its timeout
        // from lastSampleTime.
        hasSample = true;
        lastSampleTime = sample.imu.time;

        bool produced = false;
        if (activeBackEnd) {
            util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "back end");
            const BackEnd::ProcessResult result = activeBackEnd->process(sample, filteredPoses, origin, output);
            produced = result != BackEnd::NO_OUTPUT;
            // Stays true from here on, also through later steps without output.
            if (produced) callbackResult = true;
            // The filter may have revised its time-shift estimate in this step, so the offset is
            // refreshed for later frames.
            if (settings.applyTimeShiftToFrames) applyFrameTimeOffset();
        }

        if (publisher && hasFrame) {
            publisher->onFrame(sample);
            if (sample.frameSet->visualization)
                publisher->onFrameVisualization(*sample.frameSet->visualization, sample.frameSet->number);
        }
        if (produced) deliverStepOutput(sample, output, publisher);
        // Checked again and done last: delivering the output may have replaced the back end, and
        // the triggers are then answered by the new one.
        if (activeBackEnd) answerTriggers(triggers, publisher);
    }

    // Where frame times meet IMU times, and the only place: a frame's time
    // minus this offset is its capture time on the IMU clock. The calibrated
    // camera-IMU shift always counts; the filter's estimate of what remains
    // and the constant offset count when the time shift is applied to frames.
    void applyFrameTimeOffset() {
        // With a calibrated shift of 0.010 s, a filter estimate of 0.002 s and a constant of
        // -0.001 s the offset is 0.011 s, and a frame stamped 5.000 counts as captured at 4.989.
        // Without applyTimeShiftToFrames it is 0.010 s.
        double offset = settings.imuToCameraShiftSeconds;
        if (settings.applyTimeShiftToFrames)
            offset += (filterSession ? filterSession->timeShift() : 0.0) + settings.frameTimeOffset;
        sampleSync->setFrameTimeOffset(offset);
        if (frontEnd) frontEnd->setTriggerTimeOffset(offset);
    }

    // Called only for samples with a frame, so one iteration spans that sample and the frameless
    // ones after it. A slot without statistics is skipped.
    void nextTimingIteration() {
        for (util::TimingSlot slot :
             {util::TimingSlot::VIO_FUNCTIONS, util::TimingSlot::VIO_TOTAL, util::TimingSlot::EXTRA_OVERLAPPING}) {
            if (util::TimeStatistics *statistics = util::timeStatistics(slot)) statistics->nextIteration();
        }
    }

    void deliverStepOutput(const SyncedSample &sample, Output &output, DebugPublisher *publisher) {
        if (sample.frameSet) output.time = sample.frameSet->inputTime;

        const int status = output.status;
        // Must be read before trackStatus overwrites it, since justLost needs the status of the
        // step before.
        const int previous = storedStatus;
        trackStatus(status, sample.imu.time);
        // The caller sees the remembered status: a step that reports 0 after tracking still goes
        // out as tracking.
        output.status = storedStatus;
        const orvanta::TrackingStatus stored = toApiTrackingStatus(storedStatus);
        const orvanta::TrackingStatus current = toApiTrackingStatus(status);
        const bool allowed = settings.outputAlways || stored == orvanta::TrackingStatus::TRACKING ||
                             (current == orvanta::TrackingStatus::INIT && settings.outputWhileInitializing) ||
                             (current == orvanta::TrackingStatus::LOST_TRACKING && settings.outputWhileLost);
        // True only on the transition, as the next lost step finds lost as the previous status.
        // Tracking, 0, lost still counts, because the 0 was never stored.
        const bool justLost = previous == outputStatus::TRACKING && current == orvanta::TrackingStatus::LOST_TRACKING;
        if (publisher) publisher->onTrackingStatus(storedStatus);
        handOut(output, allowed, justLost);
        lastPosition = output.position();
        hasLastPosition = true;
    }

    // A status 0 never overwrites a known one. The back end is replaced when
    // tracking never starts within the timeout (starting over), or is lost or
    // falls back to 0 after it (keeping the pose).
    void trackStatus(int status, double sampleTime) {
        // Reported statuses 0, 3, 0 are stored as 0, 3, 3. A reset does not clear the stored
        // value, so the zeros of a new back end do not hide that tracking was lost.
        if (storedStatus == STATUS_NOT_INITIALIZED || status != STATUS_NOT_INITIALIZED) storedStatus = status;
        if (!firstOutput) {
            firstOutput = true;
            firstOutputTime = sampleTime;
        }
        // With a timeout of 10 s and a first output at 100 s, this holds only after 110 s. Each
        // reset moves the start to the latest sample, so resets that depend on it are at least a
        // timeout apart.
        const bool timedOut = sampleTime > firstOutputTime + settings.resetTimeoutSeconds;
        if (storedStatus == STATUS_NOT_INITIALIZED && timedOut && settings.resetIfNeverTracking) {
            // Tracking was never reached, so there is no pose worth keeping.
            resetBackEndLocked(false);
        } else if ((settings.resetOnLostTracking && status == STATUS_LOST) ||
                   (storedStatus != STATUS_NOT_INITIALIZED && status == STATUS_NOT_INITIALIZED && timedOut)) {
            resetBackEndLocked(true);
        }
    }

    // To the front end when there is one, else to the output callback; a
    // withheld output that marks the loss of tracking still tells so.
    void handOut(const Output &output, bool allowed, bool justLost) {
        // An output for the front end is delivered later by flushFrontEndOutputs. Without a front
        // end and with outputFromControl off, it is only stored.
        if (frontEnd) {
            if (allowed) {
                frontEnd->addOutput(output);
                storeLastOutput(output);
            } else if (justLost) {
                frontEnd->reportTrackingLost();
            }
        } else if (settings.outputFromControl) {
            if (allowed) {
                outputCallback(output);
                storeLastOutput(output);
            } else if (justLost) {
                // The caller gets the last allowed output again, with its old time and pose but
                // status 3. If none was ever stored, the withheld output stands in for it.
                if (!hasLastOutput) storeLastOutput(output);
                lastOutput.status = STATUS_LOST;
                outputCallback(lastOutput);
            }
        } else if (allowed) {
            storeLastOutput(output);
        }
    }

    void storeLastOutput(const Output &output) {
        lastOutput = output;
        hasLastOutput = true;
    }

    // The caller must have checked activeBackEnd. These outputs bypass the rules in handOut, so
    // they are sent whatever the tracking status, with the trigger's time and its tag as the
    // number so the receiver can match them.
    void answerTriggers(const std::vector<SampleSync::Trigger> &triggers, DebugPublisher *publisher) {
        for (const SampleSync::Trigger &trigger : triggers) {
            Output output;
            activeBackEnd->processTrigger(trigger.time, output, true);
            output.time = trigger.time;
            output.number = trigger.tag;
            if (publisher) publisher->onPose(output.time, output.position(), output.orientation());
            if (origin) output.globalOrigin = origin;
            outputCallback(output);
        }
    }

    // The step's global pose inputs: too uncertain ones dropped, WGS-84
    // coordinates taken into the local frame, poses moved to the IMU.
    void filterGlobalPoseInputs(const std::vector<slam::PoseSampleMaybeWgs> &inputs) {
        filteredPoses.clear();
        for (const slam::PoseSampleMaybeWgs &input : inputs) {
            const bool external = input.kind == slam::PoseSample::EXTERNAL;
            // A limit of zero or less turns the check off for that kind of input.
            const double limit = external ? settings.maxExternalPoseUncertainty : settings.maxGnssUncertainty;
            if (limit > 0 && horizontalUncertainty(input.positionCovariance) > limit) {
                // Warns at the 1st, 10th, 100th dropped input and so on, which keeps a steady
                // stream of bad fixes from flooding the log. Both kinds share the count.
                if (++droppedGlobalPoses >= nextGlobalPoseWarning) {
                    util::warn("Dropping `%s` global pose inputs (count %zu). Consider increasing `%s` (current value "
                               "%.1f).",
                               external ? "EXTERNAL" : "GNSS", std::size_t(droppedGlobalPoses),
                               external ? "maxExternalPoseUncertainty" : "maxGnssUncertainty", limit);
                    nextGlobalPoseWarning *= 10;
                }
                continue;
            }
            // Copies only the PoseSample part; the WGS coordinates are read from input below.
            slam::PoseSample pose = input;
            if (input.hasWgs) {
                // The first accepted WGS input fixes the origin for the life of the control,
                // resets included, so local positions stay comparable. Inputs dropped above cannot
                // set it.
                if (!origin) {
                    origin = util::GnssConverter::fromOriginAtZeroAltitude(input.wgs);
                    if (DebugPublisher *publisher = debug.load()) publisher->onGlobalOriginSet(*origin);
                }
                pose.position = origin->wgsToEnu(input.wgs);
            }
            // An all-zero quaternion gives no rotation to apply the offset with, so such an input
            // keeps its position as given.
            if (settings.imuToOutput != Eigen::Matrix4d::Identity() && !pose.orientation.isZero(0.0)) moveToImu(pose);
            filteredPoses.push_back(pose);
        }
    }

    // The input pose is that of the output frame: right-multiplying its
    // local-to-world matrix by imuToOutput gives the IMU's.
    void moveToImu(slam::PoseSample &pose) const {
        const Eigen::Matrix4d &m = settings.imuToOutput;
        Eigen::Matrix4d localToWorld = Eigen::Matrix4d::Identity();
        // The quaternion converts to a world-to-local rotation, so it is transposed here and again
        // on the way back.
        localToWorld.topLeftCorner<3, 3>() =
            util::quaternionToRotationMatrix(util::QuaternionWxyz(pose.orientation)).transpose();
        localToWorld.topRightCorner<3, 1>() = pose.position;
        // With an imuToOutput translation of (0.1, 0, 0) and a pose at (5, 2, 0) turned 90° about
        // z, the IMU lies at (5, 2.1, 0).
        const Eigen::Matrix4d imuToWorld = localToWorld * m;
        pose.position = imuToWorld.topRightCorner<3, 1>();
        pose.orientation = util::rotationMatrixToQuaternion(imuToWorld.topLeftCorner<3, 3>().transpose());
        const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
        pose.positionCovariance = r.transpose() * pose.positionCovariance * r;
    }

    void feedBarometer(SyncedSample &sample) {
        if (!barometer) return;
        // Local heights need the origin to become altitudes again, so external poses too are used
        // only once a WGS input has set it. With takeOffInitialization the barometer must first
        // have a reference from elsewhere.
        if ((!settings.takeOffInitialization || barometer->hasReference()) && !settings.horizontalGlobalPositionOnly &&
            origin) {
            for (const slam::PoseSample &pose : filteredPoses) {
                const orvanta::WgsCoordinates wgs = origin->enuToWgs(Eigen::Vector3d(pose.position));
                // GNSS fixes and external poses alike calibrate the barometer.
                barometer->addReferenceAltitude(wgs.altitude, pose.time, pose.positionCovariance(2, 2),
                                                Barometer::ReferenceKind::GNSS_OR_ODOMETRY);
            }
        }
        // Runs for samples without poses as well, and after the references so that this sample
        // already benefits from them.
        barometer->process(sample);
    }

    // Under the control mutex.
    void resetBackEndLocked(bool keepPose) {
        // Before the first sample there is no time from which to restart the timeout.
        if (!hasSample) return;
        firstOutput = true;
        firstOutputTime = lastSampleTime;
        if (slidingWindowSession) {
            // The old session is handed to the rebuild, so the plain pointer must not outlive it.
            // If the rebuild throws, the null makes later steps skip the back end.
            activeBackEnd = nullptr;
            slidingWindowSession = buildPart<BackEnd>(parts.rebuildSlidingWindowSession, "sliding-window back end",
                                                      std::move(slidingWindowSession));
            activeBackEnd = slidingWindowSession.get();
        } else if (filterSession) {
            activeBackEnd = nullptr;
            // The barometer is not rebuilt: the new filter gets the same one, with whatever
            // references it has gathered.
            filterSession = buildPart<EkfBackEnd>(parts.rebuildFilterSession, "filter back end",
                                                  std::move(filterSession), barometer.get(), keepPose);
            activeBackEnd = filterSession.get();
        }
    }

    // Own copy: the caller's record may change or go away after build.
    const Parameters parameters;
    const ControlSettings settings;
    // Kept beyond construction because each reset calls the rebuild functions in it.
    const ControlParts parts;

    // Held for a whole processing step, including the output callback, and by statusString and
    // resetBackEnd.
    std::mutex mutex;
    bool stopping = false;
    std::optional<util::GnssConverter> origin;
    std::unique_ptr<MagnetometerState> magnetometer;
    int storedStatus = STATUS_NOT_INITIALIZED;
    // Says whether firstOutputTime is valid; a reset also sets it, to start a new timeout.
    bool firstOutput = false;
    double firstOutputTime = 0.0;
    bool hasSample = false;
    double lastSampleTime = 0.0;
    bool callbackResult = false;
    OutputCallback outputCallback;
    bool hasLastOutput = false;
    Output lastOutput;
    bool hasLastPosition = false;
    Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();
    std::unique_ptr<ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<ImuAnomalyFilter> accFilter;
    std::unique_ptr<ImuSampleSync> imuPairing;
    std::unique_ptr<ImuPlausibility> imuPlausibility;
    std::unique_ptr<FrontEnd> frontEnd;
    std::unique_ptr<EkfBackEnd> filterSession;
    std::unique_ptr<BackEnd> slidingWindowSession;
    // Not owning: null, or the session held by filterSession or slidingWindowSession.
    BackEnd *activeBackEnd = nullptr;
    std::unique_ptr<Barometer> barometer;
    std::unique_ptr<SampleSync> sampleSync;
    std::uint64_t droppedGlobalPoses = 0;
    // Grows tenfold with each warning.
    std::uint64_t nextGlobalPoseWarning = 1;
    // Set on the processing thread, read by the caller's flush.
    std::atomic<DebugPublisher *> debug{nullptr};
    // Refilled at each step and kept as a member so that its storage is reused.
    std::vector<slam::PoseSample> filteredPoses;
};

} // namespace

Control::~Control() = default;

std::unique_ptr<Control> Control::build(const Parameters &parameters, const OutputCallback &outputCallback) {
    return build(parameters, outputCallback, ControlParts::standard());
}

// Derives the settings from the parameters; the overload below takes them as given, and neither
// checks that the two agree.
std::unique_ptr<Control> Control::build(const Parameters &parameters, const OutputCallback &outputCallback,
                                        const ControlParts &parts) {
    return build(parameters, ControlSettings::fromParameters(parameters), outputCallback, parts);
}

std::unique_ptr<Control> Control::build(const Parameters &parameters, const ControlSettings &settings,
                                        const OutputCallback &outputCallback, const ControlParts &parts) {
    return std::make_unique<ControlImplementation>(parameters, settings, outputCallback, parts);
}

} // namespace odometry
