/*
 * Keeps a sliding window of frame states, each with the IMU motion since the frame before, and
 * chains them into a trajectory that starts at rest. addImu fills the sample rings and the running
 * integrator; addFrame checks for take-off, stores that integrator in a new frame state, then
 * takes fresh biases and the anchor pose from the oldest frame. Pose, position, heading and
 * magnetometer samples wait in optionals until the next accepted frame uses them up, so they must
 * be added before it. Once detected, take-off stays detected, and result() carries the trajectory
 * on to the latest IMU time.
 */
#include "odometry/init/take_off_init.h"

#include "odometry/init/gravity_heading.h"
#include "odometry/init/vio_init_settings.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"
#include "util/containers/fixed_ring.h"
#include "util/math/quaternion.h"

#include <optional>

namespace odometry {

VisualMotionTest::~VisualMotionTest() = default;
TakeOffInit::~TakeOffInit() = default;

namespace {

struct FrameState {
    double time = 0.0;
    int frameNumber = -1;
    Eigen::Vector3d meanAccelerometer = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanGyroscope = Eigen::Vector3d::Zero();
    TakeOffIntegrator integrator; // since the previous frame
    util::QuaternionWxyz orientation = util::QuaternionWxyz(1, 0, 0, 0);
    // True when the yaw of `orientation` came from a pose sample or a heading source; otherwise
    // only its tilt was measured.
    bool headingKnown = false;
    bool positionArrived = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    bool moving = false;
};

// An empty ring gives zero instead of a division by zero. The explicit Vector3d gives both
// branches of the conditional the same type, since the quotient alone is an Eigen expression.
Eigen::Vector3d mean(const util::FixedRing<Eigen::Vector3d> &ring) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < ring.size(); ++i) sum += ring.fromOldest(i);
    return ring.empty() ? sum : Eigen::Vector3d(sum / double(ring.size()));
}

// The trajectory as a pose trail: trail pose 0 is the newest frame pose, -1
// the current pose (the newest frame pose moved on by the running integrator).
class TrajectoryView final : public PoseTrailView {
public:
    std::vector<TakeOffPose> poses; // oldest first
    TakeOffPose current;

    int poseTrailSize() const override { return int(poses.size()); }
    Eigen::Vector3d posePosition(int i) const override { return pose(i).position; }
    Eigen::Vector4d poseOrientation(int i) const override { return pose(i).orientation; }
    double poseTime(int i) const override { return pose(i).time; }

private:
    const TakeOffPose &pose(int i) const {
        if (i == -1) return current;
        ORVANTA_ASSERT(i >= 0 && i < int(poses.size()), 1501);
        // Storage runs oldest first but trail indices run newest first: with three poses, index 0
        // reads poses[2] and index 2 reads poses[0].
        return poses[poses.size() - 1 - std::size_t(i)];
    }
};

struct TakeOffSettings {
    std::size_t frameWindow = 10;
    std::size_t imuWindow = 100;
    float motionRatio = 0.4f;
    Eigen::Vector3d gravity = Eigen::Vector3d(0, 0, -9.819);
    bool positionRequired = false;
    VioInitSettings heading; // the heading rules of frames without a pose input

    static TakeOffSettings fromParameters(const Parameters &parameters) {
        const ParametersCore &core = parameters.core;
        // Both values become ring sizes, and the frame count is also a divisor in addFrame. A
        // negative value would turn into a huge size in the casts below, so it has to be stopped
        // here.
        if (core.takeOffDetectionFrames <= 0 || core.takeOffHistorySize <= 0) {
            util::throwError("takeOffDetectionFrames and takeOffHistorySize must be positive.");
        }
        TakeOffSettings s;
        s.frameWindow = std::size_t(core.takeOffDetectionFrames);
        s.imuWindow = std::size_t(core.takeOffHistorySize);
        s.motionRatio = core.takeOffDetectionRatio;
        s.gravity = Eigen::Vector3d(0, 0, -core.gravity);
        s.heading = VioInitSettings::fromParameters(parameters);
        s.positionRequired = core.externalPoseCombinedUpdate && s.heading.fromPoseInput;
        return s;
    }
};

// The record the take-off initialiser's tracking sees: visual stationarity
// is judged more loosely than in normal tracking.
Parameters takeOffParameters(const Parameters &parameters) {
    Parameters copy = parameters;
    copy.tracker.visualStationarityAngle = parameters.core.takeOffVisualStationarityAngle;
    copy.tracker.visualStationarityRatio = float(parameters.core.takeOffVisualStationarityRatio);
    return copy;
}

class TakeOffInitImpl final : public TakeOffInit {
public:
    TakeOffInitImpl(const Parameters &parameters, bool globalRequired, const VisualMotionTestFactory &makeMotionTest)
        : settings(TakeOffSettings::fromParameters(parameters)), parameters(takeOffParameters(parameters)),
          globalRequired(globalRequired), accelerometers(settings.imuWindow), gyroscopes(settings.imuWindow),
          frames(settings.frameWindow) {
        if (!makeMotionTest) util::throwError("The take-off initialisation needs the tracker's visual motion test.");
        // Plain `parameters` would be the constructor's argument here; `this->` picks the member
        // copy, which has the replaced stationarity settings.
        motionTest = makeMotionTest(this->parameters);
        if (!motionTest) util::throwError("The take-off initialisation needs the tracker's visual motion test.");
    }

    bool isTakeOffDetected() const override { return takeOffDetected; }
    bool hasFirstOrientation() const override { return firstOrientation.has_value(); }
    bool hasFirstPosition() const override { return firstPosition.has_value(); }

    void addImu(double time, const Eigen::Vector3d &a, const Eigen::Vector3d &w) override {
        accelerometers.push(a);
        gyroscopes.push(w);
        // Before the first frame there is no pose to integrate from, so only the time is kept. The
        // first step after that frame then begins at the last sample before it.
        if (frames.empty()) {
            lastImuTime = time;
            return;
        }
        const double dt = time - lastImuTime;
        // A repeated or older time adds no motion and does not move lastImuTime back, though the
        // sample still counts in the means.
        if (dt > 0.0) {
            running.integrate(dt, a - accelerometerBias, w - gyroscopeBias);
            lastImuTime = time;
        }
    }

    void addFrame(double time, const tracker::FrameSet &frameSet) override {
        // Without an IMU sample there is no gravity direction. The frame is dropped before the
        // motion test sees it, and waiting pose or heading inputs stay for the next frame.
        if (accelerometers.empty()) return;
        const Eigen::Vector3d meanA = mean(accelerometers);
        const Eigen::Vector3d meanW = mean(gyroscopes);
        const int status = motionTest->track(frameSet);

        std::size_t moving = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) moving += frames.fromOldest(i).moving ? 1 : 0;
        // The divisor is the full window, not the number of frames held, so a window still filling
        // needs just as many moving frames: with 10 frames and a ratio of 0.4, four. The frame
        // being added is not among them; its verdict counts from the next call on.
        const bool enoughMotion = float(moving) / float(settings.frameWindow) >= settings.motionRatio;
        const bool positionOk = firstPosition || !settings.positionRequired;
        const bool globalOk = (firstPosition && firstOrientation) || !globalRequired;
        if (enoughMotion && positionOk && globalOk) takeOffDetected = true;

        FrameState state;
        state.time = time;
        state.frameNumber = frameSet.number;
        state.meanAccelerometer = meanA;
        state.meanGyroscope = meanW;
        // The copy keeps the biases it was integrated with; later bias estimates affect only the
        // steps that follow.
        state.integrator = running;
        if (latestPoseOrientation) {
            state.orientation = *latestPoseOrientation;
            state.headingKnown = true;
        } else {
            Eigen::Matrix3d R = gravityAlignedRotation(meanA);
            if (const std::optional<double> yaw = gravityHeadingYaw(settings.heading, R, magnetometer, heading)) {
                R = R * rotationAboutVertical(*yaw);
                state.headingKnown = true;
            }
            state.orientation = util::rotationMatrixToQuaternion(R);
        }
        if (latestPosition) {
            state.positionArrived = true;
            state.position = *latestPosition;
        }
        state.moving = status == VisualMotionTest::MOVING;
        frames.push(state);

        // Inputs are used up here so that each marks a single frame; otherwise a later frame
        // without a position of its own would still get positionArrived.
        latestPosition.reset();
        latestPoseOrientation.reset();
        heading.reset();
        magnetometer.reset();

        const FrameState &oldest = frames.fromOldest(0);
        // The anchor moves with the window: an oldest frame with its own heading or position
        // replaces the value kept so far, and one without leaves it in place.
        if (oldest.headingKnown) firstOrientation = oldest.orientation;
        if (oldest.positionArrived) firstPosition = oldest.position;
        // The vehicle is taken to be at rest at the oldest frame.
        accelerometerBias =
            oldest.meanAccelerometer + util::quaternionToRotationMatrix(oldest.orientation) * settings.gravity;
        // At rest the true angular rate is taken as zero, so the whole mean is bias.
        gyroscopeBias = oldest.meanGyroscope;
        // The reset must come after the frame state has taken its copy, or the motion since the
        // previous frame would be lost.
        running.reset();
        rebuildTrajectory();
    }

    void addPoseSample(double, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                       const Eigen::Matrix3d &covariance) override {
        setPosition(position, covariance);
        latestPoseOrientation = orientation;
        // Makes hasFirstOrientation() true at once, without waiting for a frame with this
        // orientation to become the oldest in the window.
        if (!firstOrientation) firstOrientation = orientation;
    }

    void addPositionSample(double, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        setPosition(position, covariance);
    }

    void addHeadingSample(const HeadingSample &sample) override { heading = sample; }

    void addMagnetometerSample(double time, const Eigen::Vector3d &field, double declinationDegrees) override {
        magnetometer = MagnetometerReading{time, field, declinationDegrees};
    }

    void result(Result &out) override {
        out = Result();
        if (!takeOffDetected) return;
        // IMU samples may have arrived since the last frame, and only a rebuild carries them into
        // `current`.
        rebuildTrajectory();
        out.valid = true;
        out.position = trajectoryView.current.position;
        out.orientation = trajectoryView.current.orientation;
        out.velocity = trajectoryView.current.velocity;
        out.headingKnown = firstOrientation.has_value();
        out.positionKnown = firstPosition.has_value();
    }

    bool preview(Eigen::Vector3d &position, Eigen::Vector4d &orientation, Eigen::Matrix3d &covariance) const override {
        // An unknown part leaves its output untouched, so on false the caller may hold only a
        // position or only an orientation.
        if (firstPosition) {
            position = *firstPosition;
            covariance = firstPositionCovariance;
        }
        if (firstOrientation) orientation = *firstOrientation;
        return firstPosition && firstOrientation;
    }

    void connectDebugAPI(DebugAPI *api) override { debugApi = api; }

    const PoseTrailView &trajectory() const override { return trajectoryView; }

private:
    void setPosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) {
        latestPosition = position;
        if (!firstPosition) {
            firstPosition = position;
            firstPositionCovariance = covariance;
        }
    }

    // Recomputes the whole trail, because each new frame can change the anchor. Each pose is the
    // start of the next step, beginning with the zero velocity of a default TakeOffPose, and at
    // the origin if no position is known.
    void rebuildTrajectory() {
        trajectoryView.poses.clear();
        if (frames.empty()) return;
        const FrameState &oldest = frames.fromOldest(0);
        TakeOffPose pose;
        pose.orientation = firstOrientation ? util::yawAlignedRotation(*firstOrientation, oldest.orientation)
                                            : oldest.orientation;
        pose.position = firstPosition ? *firstPosition : Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const FrameState &state = frames.fromOldest(i);
            pose = state.integrator.apply(pose, state.time, state.frameNumber, settings.gravity);
            trajectoryView.poses.push_back(pose);
        }
        trajectoryView.current = running.apply(pose, lastImuTime, pose.frameNumber, settings.gravity);
    }

    // Must stay declared ahead of the rings: members are built in declaration order, and the ring
    // sizes are read from here.
    const TakeOffSettings settings;
    const Parameters parameters;
    const bool globalRequired;
    std::unique_ptr<VisualMotionTest> motionTest;
    bool takeOffDetected = false;

    util::FixedRing<Eigen::Vector3d> accelerometers, gyroscopes;
    util::FixedRing<FrameState> frames;
    TakeOffIntegrator running;
    // The starting value never enters a time step: a frame is stored only after an IMU sample, and
    // that sample has set this first.
    double lastImuTime = -1.0;
    // The mean specific force minus what rest would give, which is -R * gravity. With an identity
    // orientation, gravity -9.819 and a mean of (0, 0, 9.9), the bias is (0, 0, 0.081).
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();

    // Inputs since the last frame.
    std::optional<Eigen::Vector3d> latestPosition;
    std::optional<Eigen::Vector4d> latestPoseOrientation;
    std::optional<HeadingSample> heading;
    std::optional<MagnetometerReading> magnetometer;

    std::optional<Eigen::Vector3d> firstPosition;
    Eigen::Matrix3d firstPositionCovariance = Eigen::Matrix3d::Zero();
    std::optional<Eigen::Vector4d> firstOrientation;

    TrajectoryView trajectoryView;
    DebugAPI *debugApi = nullptr;
};

} // namespace

std::unique_ptr<TakeOffInit> TakeOffInit::build(const Parameters &parameters, bool globalRequired,
                                                const VisualMotionTestFactory &motionTest) {
    return std::make_unique<TakeOffInitImpl>(parameters, globalRequired, motionTest);
}

} // namespace odometry
