/*
 * Turns back-end outputs, which arrive late, into outputs at requested times by integrating newer
 * IMU samples on top of them. Every input goes through processStep under the input lock: it first
 * applies pending outputs that the IMU stream has passed, then tries to serve the earliest waiting
 * trigger. Extrapolator holds the motion state and the sample queue; FrontEndImpl holds the
 * triggers, the base output and the finished queue. An applied output rebases the extrapolator,
 * replays the samples after it and may blend out the jump. Finished outputs wait under a separate
 * lock for popOutput.
 */
#include "odometry/control/front_end.h"

#include "odometry/control/control_settings.h"
#include "odometry/control/time_heap.h"
#include "util/base/error.h"
#include "util/containers/ring_deque.h"
#include "util/math/quaternion.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace odometry {
namespace {

// Lies below any real time, so the first std::max replaces it, and being negative it also reads as
// "no trigger served yet" in applyOutput.
constexpr double NO_TIME = -1e100;

using Quaternion = util::QuaternionWxyz;

// Interpolation from the identity to q by fraction c. The identity is taken
// on q's side, so that c = 1 gives q itself and not -q.
Quaternion interpolateFromIdentity(const Quaternion &q, double c) {
    const Quaternion identity(q(0) < 0 ? -1.0 : 1.0, 0, 0, 0);
    return util::slerp(identity, q, c);
}

struct ExtrapolatorState {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // All zero is no rotation, so it can mark "no state" in a state and "no blend" in a
    // correction.
    Quaternion orientation = Quaternion::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
};

// Strapdown integration of IMU samples from the last back-end output, with
// an optional blend of the jump to a new output over a time window.
class Extrapolator {
public:
    // World z points up. A level device at rest measures +9.819 on z, and adding this vector
    // brings its acceleration to 0.
    explicit Extrapolator(double gravityMagnitude) : gravity(0, 0, -gravityMagnitude) {}

    // Samples stay queued even after integration, because rebase replays those newer than the next
    // output.
    void addSample(const ImuSample &sample) { queue.pushBack(sample); }

    // All zero before the first output was applied.
    ExtrapolatorState stateAt(double x) {
        // The state only moves forward, sample by sample, without interpolation. With samples at
        // 0.01 and 0.02, x = 0.015 gives the state at 0.01; an x before state.time gives the
        // current state, not an earlier one.
        if (!hasState) return ExtrapolatorState();
        if (x > state.time) {
            while (integratedCount < queue.size() && queue[integratedCount].time <= x) {
                integrate(queue[integratedCount]);
                ++integratedCount;
            }
        }
        return blended();
    }

    void rebase(const Output &out, double window, double maxJump) {
        // Counts the samples the new output already covers. Those not yet integrated are run
        // through the old state first, so that it reaches the output's time and can be compared
        // with the new one.
        std::size_t walked = 0;
        while (walked < queue.size() && out.time >= queue[walked].time) {
            if (hasState && walked == integratedCount) {
                integrate(queue[walked]);
                ++integratedCount;
            }
            ++walked;
        }
        for (std::size_t i = 0; i < walked; ++i) queue.popFront();

        if (!hasState || integratedCount < walked) {
            integratedCount = 0;
            resetFrom(out);
        } else {
            // After the walk integratedCount is at least walked, so this cannot wrap. With 3
            // samples integrated and 2 covered by the output, 1 remains and is replayed below,
            // which brings the new state to the old one's time.
            integratedCount -= walked;
            // Must be read before resetFrom clears the correction. It includes a blend still
            // running, so the next blend starts from the pose last shown.
            const ExtrapolatorState old = blended();
            resetFrom(out);
            for (std::size_t i = 0; i < integratedCount; ++i) integrate(queue[i]);
            if (window > 0) startBlend(old, blended(), out.poseJump, window, maxJump);
        }
        hasState = true;
    }

private:
    void integrate(const ImuSample &sample) {
        const double dt = sample.time - state.time;
        state.time = sample.time;
        // A repeated timestamp gives dt = 0 and must not change the motion.
        if (dt <= 0) return;
        const Eigen::Vector3d omega = sample.gyroscope - gyroscopeBias;
        const Quaternion q = util::propagateQuaternion(omega, dt) * state.orientation;
        const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q);
        // Uses the velocity from before this sample, so it has to precede the velocity update.
        state.position += dt * state.velocity;
        // r turns world vectors into the device frame; its transpose brings the measured
        // acceleration to the world, where gravity is added.
        state.acceleration = r.transpose() * (sample.accelerometer - accelerometerBias) + gravity;
        state.velocity += dt * state.acceleration;
        state.orientation = q;
        state.angularVelocity = r.transpose() * omega;
        if (blendRemaining > 0) {
            // The blend runs on IMU time, so it advances only as samples are integrated.
            blendRemaining -= dt;
            if (blendRemaining <= 0) {
                blendRemaining = 0;
                correction.orientation.setZero();
            }
        }
    }

    void resetFrom(const Output &out) {
        state.time = out.time;
        state.position = out.position();
        state.orientation = out.orientation();
        state.velocity = out.velocity();
        state.angularVelocity = out.angularVelocity.cast<double>();
        state.acceleration = out.acceleration.cast<double>();
        accelerometerBias = out.biasMeanAccelerometerAdditive();
        gyroscopeBias = out.biasMeanGyroscopeAdditive();
        correction.orientation.setZero();
    }

    ExtrapolatorState blended() const {
        // Also avoids 0 / 0 below when no blend was ever started.
        if (correction.orientation.isZero(0.0)) return state;
        // Falls from 1 to 0. With a window of 0.5 s and 0.2 s remaining, c = 0.4, and a position
        // correction of 0.1 m adds 0.04 m.
        const double c = blendRemaining / blendWindow;
        ExtrapolatorState b = state;
        b.position += c * correction.position;
        b.velocity += c * correction.velocity;
        const Quaternion qi = interpolateFromIdentity(correction.orientation, c);
        // The correction is new * conjugate(old), so at c = 1 its conjugate times the new
        // orientation gives the old one.
        b.orientation = util::quaternionProduct(util::quaternionConjugate(qi), state.orientation).normalized();
        // Turns the rate into the device frame with the unblended orientation and back with the
        // blended one, so the device's own rate is kept.
        b.angularVelocity = util::quaternionToRotationMatrix(b.orientation).transpose() *
                            util::quaternionToRotationMatrix(state.orientation) * state.angularVelocity;
        return b;
    }

    void startBlend(const ExtrapolatorState &old, const ExtrapolatorState &fresh, bool poseJump, double window,
                    double maxJump) {
        correction.position = old.position - fresh.position;
        correction.velocity = old.velocity - fresh.velocity;
        correction.angularVelocity = old.angularVelocity - fresh.angularVelocity;
        correction.acceleration = old.acceleration - fresh.acceleration;
        correction.orientation =
            util::quaternionProduct(fresh.orientation, util::quaternionConjugate(old.orientation)).normalized();
        // A negative maxJump means no limit. With 0.2, a 0.15 m jump is blended (0.0225 < 0.04)
        // and a 0.3 m jump is taken at once. Only the position is measured.
        if (!poseJump && (maxJump < 0 || maxJump * maxJump > correction.position.squaredNorm())) {
            blendWindow = window;
            blendRemaining = window;
        } else {
            correction.orientation.setZero();
        }
    }

    util::RingDeque<ImuSample> queue;
    // The first integratedCount samples of the queue are already in state.
    std::size_t integratedCount = 0;
    bool hasState = false;
    ExtrapolatorState state;
    // Differences old - new; an all-zero orientation means no blending.
    ExtrapolatorState correction;
    double blendWindow = 0.0;
    double blendRemaining = 0.0;
    const Eigen::Vector3d gravity;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
};

class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const ControlSettings &settings)
        : settings(settings), extrapolator(settings.gravityMagnitude) {}

    void addImu(const ImuSample &sample) override {
        std::lock_guard<std::mutex> lock(inputMutex);
        latestImuTime = std::max(latestImuTime, sample.time);
        extrapolator.addSample(sample);
        processStep();
    }

    void addOutput(const Output &output) override {
        std::lock_guard<std::mutex> lock(inputMutex);
        pendingOutputs.pushBack(output);
        processStep();
    }

    void reportTrackingLost() override {
        std::lock_guard<std::mutex> input(inputMutex);
        std::lock_guard<std::mutex> output(outputMutex);
        if (!hasEmitted) return;
        // New triggers are refused until another output is applied. Outputs still pending are kept
        // and can provide that base.
        hasBase = false;
        outputs.clear();
        outputs.pushBack(lastEmitted);
        outputs.back().status = outputStatus::LOST;
    }

    void setTriggerTimeOffset(double offset) override { triggerTimeOffset.store(offset); }

    void addTriggerWithOffset(double time, int number) override {
        // With an offset of 0.02, a trigger at 10.00 is extrapolated to 9.98 and reported as
        // 10.00.
        addTriggerAt(time - triggerTimeOffset.load(), time, number);
    }

    void addTrigger(double time, int number) override { addTriggerAt(time, time, number); }

    bool popOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (outputs.empty()) return false;
        out = outputs.front();
        outputs.popFront();
        return true;
    }

private:
    struct Trigger {
        double time; // where the pose is extrapolated
        double reportedTime; // what the output says
        int number;
    };

    void addTriggerAt(double time, double reportedTime, int number) {
        std::lock_guard<std::mutex> lock(inputMutex);
        if (!hasBase) return;
        latestTriggerTime = std::max(latestTriggerTime, time);
        triggers.push(Trigger{time, reportedTime, number});
        processStep();
    }

    // Under the input lock, after every input.
    void processStep() {
        // An output waits until the IMU has passed it by more than the delay: with 0.05, one at
        // 2.00 is applied once a sample later than 2.05 is in.
        while (!pendingOutputs.empty() && latestImuTime - settings.frontEndOutputDelay > pendingOutputs.front().time) {
            applyOutput(pendingOutputs.front());
            pendingOutputs.popFront();
        }
        if (!hasBase) return;
        // One trigger at most per step here; one the IMU has not reached stays queued. With none
        // waiting, samples are integrated up to the newest trigger time but not past it, since the
        // state cannot go back.
        if (!triggers.empty())
            emitEarliestTrigger();
        else
            extrapolator.stateAt(latestTriggerTime);
    }

    void applyOutput(const Output &out) {
        const bool wasServing = lastServedTriggerTime >= 0;
        // Without a base there is no pose for triggers before this output, so all of them are
        // dropped.
        const double oldest = hasBase ? base.time : out.time;
        while (!triggers.empty() && triggers.top().time < oldest) triggers.pop();
        // These triggers need the old base, so they are served before rebase moves the state to
        // out.time. Each pass removes one trigger, which ends the loop.
        while (!triggers.empty() && triggers.top().time < out.time) {
            if (triggers.top().time < lastServedTriggerTime) {
                util::warn("unexpected trigger time, discarding");
                triggers.pop();
            } else if (!emitEarliestTrigger()) {
                util::warn("discarding trigger %.6f", triggers.top().time);
                triggers.pop();
            }
        }
        // Outputs 0.05 s apart with a scale of 0.1 give a window of 0.5 s, so a tenth of the
        // correction fades before the next output starts a new blend. Before any trigger was
        // served there is no earlier pose to stay continuous with.
        const double window = settings.frontEndSmoothing && wasServing
                                  ? (out.time - base.time) / double(settings.frontEndSmoothingTimeScale)
                                  : 0.0;
        extrapolator.rebase(out, window, settings.frontEndSmoothingMaxJump);
        base = out;
        hasBase = true;
    }

    bool emitEarliestTrigger() {
        const Trigger trigger = triggers.top();
        const ExtrapolatorState s = extrapolator.stateAt(trigger.time);
        // On failure the trigger stays in the heap, and the caller decides whether to wait or
        // discard it.
        if (s.orientation.isZero(0.0) || trigger.time > latestImuTime) return false;

        // Fields not set below keep the base output's values.
        Output o = base;
        o.setPosition(s.position);
        o.setOrientation(s.orientation);
        o.setVelocity(s.velocity);
        o.angularVelocity = s.angularVelocity.cast<float>();
        o.acceleration = s.acceleration.cast<float>();
        o.number = trigger.number;
        lastServedTriggerTime = trigger.time;
        o.time = trigger.reportedTime;
        // The trail and the point list are shared with the back end's output
        // and with outputs already handed on: change copies only.
        if (settings.outputOnEveryImuSample && o.poseTrailSize() >= 1) {
            double c = o.time + triggerTimeOffset.load();
            // Keeps the first trail entry from being older than the second: if that one is at 5.00
            // and c is 4.99, 5.00 is used.
            if (o.poseTrailSize() >= 2 && o.poseTrailTime(1) > c) c = o.poseTrailTime(1);
            o.poseTrail = std::make_shared<Output::PoseTrail>(*o.poseTrail);
            (*o.poseTrail)[0] = Output::PoseTrailPose{c, -1, o.position(), o.orientation()};
        }
        if (o.pointCloud) {
            o.pointCloud = std::make_shared<std::vector<PointFeature>>(*o.pointCloud);
            for (PointFeature &point : *o.pointCloud) point.pixelX = point.pixelY = -1.0f;
        }
        triggers.pop();

        std::lock_guard<std::mutex> lock(outputMutex);
        outputs.pushBack(o);
        hasEmitted = true;
        lastEmitted = o;
        return true;
    }

    const ControlSettings settings;
    Extrapolator extrapolator;
    TimeHeap<Trigger> triggers;
    util::RingDeque<Output> pendingOutputs;
    util::RingDeque<Output> outputs; // guarded by outputMutex
    Output base;
    Output lastEmitted;
    bool hasBase = false;
    bool hasEmitted = false;
    double latestImuTime = NO_TIME;
    double latestTriggerTime = NO_TIME;
    double lastServedTriggerTime = NO_TIME;
    // Written by the control's processing step, read by trigger callers.
    std::atomic<double> triggerTimeOffset{0.0};
    // Taken first when both are held.
    std::mutex inputMutex;
    // Guards the finished queue, lastEmitted and hasEmitted.
    std::mutex outputMutex;
};

} // namespace

FrontEnd::~FrontEnd() = default;

std::unique_ptr<FrontEnd> FrontEnd::build(const Parameters &parameters) {
    return build(ControlSettings::fromParameters(parameters));
}

// The settings are copied into the object, so the reference need only last for this call.
std::unique_ptr<FrontEnd> FrontEnd::build(const ControlSettings &settings) {
    return std::make_unique<FrontEndImpl>(settings);
}

} // namespace odometry
