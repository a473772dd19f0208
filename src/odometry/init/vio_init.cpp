/*
 * Gathers sensor samples and builds the filter's first state from them. The add methods keep the
 * latest sample of each kind, and pose, magnetometer and heading samples also go to the take-off
 * initialiser when there is one. process() then takes one of three ways: the take-off result, a
 * full external pose, or gravity from the smoothed accelerometer with a yaw from an available
 * source. The last two run only on samples that carry a frame set. All three end in finish(),
 * which fills in a velocity where it can, sets the initialized flag and grades the result as local
 * or global.
 */
#include "odometry/init/vio_init.h"

#include "odometry/init/accelerometer_smoother.h"
#include "odometry/init/gravity_heading.h"
#include "odometry/init/take_off_init.h"
#include "odometry/init/vio_init_settings.h"
#include "odometry/sensors/external_pose_state.h"
#include "util/base/error.h"
#include "util/base/numeric_helpers.h"
#include "util/math/quaternion.h"

#include <Eigen/Geometry>

#include <cmath>
#include <optional>

namespace odometry {
namespace {

constexpr double HEADING_FROM_VELOCITY_MIN_SPEED = 1.0; // m/s
// An imuForward with no component larger than this counts as not set.
constexpr double NO_FORWARD_AXIS = 1e-12;

// Decides what the gravity path waits for in isReady(): local mode can start without a heading
// source, the other two cannot, and the velocity mode also waits for a velocity sample when
// velocities are in use.
enum Mode { LOCAL_MODE = 0, GLOBAL_POSE_MODE = 1, GLOBAL_VELOCITY_MODE = 2 };

class VioInitImplementation : public VioInit {
public:
    VioInitImplementation(const VioInitSettings &settings, std::unique_ptr<AccelerometerSmoother> smoother,
                          const Eigen::Vector3d *initialPosition, const Eigen::Vector4d *initialOrientation,
                          bool initialPoseIsGlobal)
        : settings(settings), smoother(std::move(smoother)), initialPoseIsGlobal(initialPoseIsGlobal) {
        if (settings.requireGlobalVelocity)
            mode = GLOBAL_VELOCITY_MODE;
        else if (settings.requireGlobalPose || (settings.fromPoseInput && !settings.globalPoseRequired))
            mode = GLOBAL_POSE_MODE;
        if (initialPosition && initialOrientation) {
            // In this case the given pose only changes the mode; its values are not stored.
            if (settings.useTakeOffInit || settings.globalPoseRequired) {
                mode = GLOBAL_VELOCITY_MODE;
            } else if (mode == LOCAL_MODE) {
                // Stored in local mode only. In the pose and velocity modes a given initial pose
                // has no effect on the state.
                this->initialPosition = *initialPosition;
                this->initialOrientation = *initialOrientation;
            }
        }
    }

    // Only at construction, once the mode is known.
    void setTakeOffInit(const Parameters &parameters, const VisualMotionTestFactory &motionTest) {
        // The take-off initialiser is told to wait for a global position and orientation in every
        // mode but the local one, which is why the constructor must have settled the mode first.
        takeOff = TakeOffInit::build(parameters, mode != LOCAL_MODE, motionTest);
    }

    void reset() override {
        // Nothing after construction builds the take-off initialiser again, so a start after a
        // reset goes through the pose or gravity path. The stored pose, magnetometer, heading and
        // initial pose survive the reset.
        takeOff.reset();
        velocity.reset();
        smoother->clear();
        initialized = false;
    }

    bool isInitialized() const override { return initialized; }

    void addPoseSample(const slam::PoseSample &sample) override {
        // With external orientations switched off, a full pose is dropped altogether, its position
        // included; samples with only a position still pass.
        if (!isPositionOnly(sample) && !settings.useExternalPoseOrientation) return;
        pose = sample;
        if (!takeOff) return;
        if (isPositionOnly(sample)) {
            takeOff->addPositionSample(sample.time, sample.position, sample.positionCovariance);
        } else {
            // The conjugate turns the sample's orientation into the world-to-IMU form the filter
            // uses.
            takeOff->addPoseSample(sample.time, sample.position, util::quaternionConjugate(sample.orientation),
                                   sample.positionCovariance);
        }
    }

    void addMagnetometerSample(double time, const Eigen::Vector3d &field, double declinationDegrees) override {
        if (!settings.magnetometerEnabled || !settings.useMagnetometer) return;
        magnetometer = MagnetometerReading{time, field, declinationDegrees};
        if (takeOff) takeOff->addMagnetometerSample(time, field, declinationDegrees);
    }

    void addHeadingSample(const HeadingSample &sample) override {
        if (!settings.headingEnabled) return;
        heading = sample;
        if (takeOff) takeOff->addHeadingSample(sample);
    }

    void addVelocitySample(const VelocitySample &sample) override {
        if (settings.useVelocity) velocity = sample;
    }

    void setInitFromExternalState(bool flag) override { fromExternalState = flag; }

    Result process(const SyncedSample &sample, std::optional<InitialState> &out) override {
        // Cleared first, so that `out` holds a state only when the call initialises.
        out.reset();
        const double time = sample.imu.time;
        if (sample.velocity && settings.useVelocity) velocity = *sample.velocity;
        InitialState state;
        bool positionKnown = false;
        if (takeOff) {
            if (!fromTakeOff(sample, state, positionKnown)) return NOT_INITIALIZED;
        } else {
            // Samples between frames must reach the smoother too, so this comes before the check
            // for a frame set.
            smoother->addSample(sample);
            if (!sample.frameSet) return NOT_INITIALIZED;
            // The difference is taken without its sign, so a velocity too far ahead of the frame
            // is dropped like one too old. This has to happen before the readiness checks, which
            // only ask whether a velocity exists.
            if (velocity && std::abs(velocity->time - time) > settings.velocityMaxAge) velocity.reset();
            if (!fromPoseOrGravity(time, state, positionKnown)) return NOT_INITIALIZED;
        }
        return finish(state, positionKnown, out);
    }

    bool takeOffPreview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                        Eigen::Matrix3d &covariance) const override {
        return takeOff && takeOff->preview(position, orientation, covariance);
    }

    void connectDebugAPI(DebugAPI *api) override {
        debugApi = api;
        if (takeOff) takeOff->connectDebugAPI(api);
    }

private:
    bool fromTakeOff(const SyncedSample &sample, InitialState &state, bool &positionKnown) {
        // The IMU sample goes in before the frame of the same time, so that the frame's means and
        // integrated motion include it.
        takeOff->addImu(sample.imu.time, sample.imu.accelerometer, sample.imu.gyroscope);
        if (sample.frameSet) takeOff->addFrame(sample.imu.time, *sample.frameSet);
        TakeOffInit::Result result;
        takeOff->result(result);
        if (!result.valid) return false;
        state.position = result.position;
        state.orientation = result.orientation;
        state.hasVelocity = true;
        state.velocity = result.velocity;
        state.velocityStd = -1.0;
        state.headingKnown = result.headingKnown;
        positionKnown = result.positionKnown;
        return true;
    }

    bool fromPoseOrGravity(double time, InitialState &state, bool &positionKnown) {
        // A full pose needs neither the smoother nor a heading source. If the velocity mode still
        // lacks its velocity, the call falls through to the gravity path, where isReady() refuses
        // for the same reason.
        if (pose && !isPositionOnly(*pose) && !(mode == GLOBAL_VELOCITY_MODE && settings.useVelocity && !velocity)) {
            state.position = pose->position;
            state.orientation = util::quaternionConjugate(pose->orientation);
            state.headingKnown = true;
            positionKnown = true;
            return true;
        }
        return fromGravity(time, state, positionKnown);
    }

    Result finish(InitialState &state, bool positionKnown, std::optional<InitialState> &out) {
        // A velocity is given in world axes, so it is of use only once the heading ties the state
        // to them. A measured velocity goes before the configured one, and a velocity from
        // take-off is kept.
        if (!state.hasVelocity && state.headingKnown) {
            if (velocity) {
                state.velocity = velocity->velocity;
                state.hasVelocity = true;
            } else if (settings.fixedVelocity) {
                state.velocity = *settings.fixedVelocity;
                state.hasVelocity = true;
            }
        }
        state.fromExternalState = fromExternalState;
        // Runs after the paths above, so it also replaces the value set for a take-off start.
        if (fromExternalState) state.velocityStd = settings.externalInitVelocityStd;

        initialized = true;
        smoother->clear();
        out = state;
        // Both parts are needed for a global result: a magnetometer heading without a position
        // still gives LOCAL, although the state carries the heading.
        if (state.headingKnown && positionKnown) return state.hasVelocity ? GLOBAL_POSE_AND_VELOCITY : GLOBAL_POSE;
        return LOCAL;
    }

    // The gravity path: false while not ready.
    bool fromGravity(double time, InitialState &state, bool &positionKnown) {
        const Eigen::Vector3d a = smoother->acceleration(time, true);
        // R(q) takes the world up axis to the measured specific force.
        const Eigen::Matrix3d R = gravityAlignedRotation(a);
        const Eigen::Vector3d forward = R.transpose() * settings.imuForward;
        const bool forwardCheck = compassForwardCheck(settings, R, heading);
        // Must come before the branches below: with headingFromVelocity they read `pose` and
        // `velocity` without a check, relying on isReady() to have found both.
        if (!isReady(time, forwardCheck)) return false;
        // No direction of gravity to align with.
        if (!a.allFinite() || a.isZero(0.0)) return false;

        Eigen::Matrix3d orientation = R;
        if (!settings.headingFromVelocity) {
            const std::optional<double> yaw = gravityHeadingYaw(settings, R, magnetometer, heading);
            if (yaw) {
                orientation = R * rotationAboutVertical(*yaw);
                state.headingKnown = true;
            }
        } else {
            // Turn about the vertical so that the forward axis points along
            // the horizontal velocity.
            const double yaw =
                std::atan2(forward.y(), forward.x()) - std::atan2(velocity->velocity.y(), velocity->velocity.x());
            // If the levelled forward axis lies along x (0 degrees) and the velocity along y (90
            // degrees), yaw is -90 degrees. As the orientation maps world to IMU, the forward axis
            // then turns by +90 degrees in the world, onto y.
            orientation = R * rotationAboutVertical(yaw);
            state.headingKnown = true;
            state.position = pose->position;
        }
        state.orientation = util::rotationMatrixToQuaternion(orientation);

        // A received pose, even one with only a position, goes before the initial position given
        // at construction. That one counts as known only if it was declared global.
        if (pose) {
            state.position = pose->position;
            positionKnown = true;
        } else if (initialPosition) {
            state.position = *initialPosition;
            positionKnown = initialPoseIsGlobal;
        }
        // A configured position overrides both of the sources above.
        if (settings.fixedPosition) {
            state.position = *settings.fixedPosition;
            positionKnown = true;
        }
        // Applied last, so it works on an orientation that may already hold a yaw from the sources
        // above. Without the global flag, headingKnown keeps the value it had.
        if (initialOrientation) {
            state.orientation = util::yawAlignedRotation(*initialOrientation, state.orientation);
            if (initialPoseIsGlobal) state.headingKnown = true;
        }
        return true;
    }

    bool isReady(double time, bool forwardCheck) const {
        if (!smoother->isReady(time)) return false;
        // At low speed the direction of the velocity says little about where the vehicle points,
        // so the start waits until the speed reaches the limit.
        if (settings.headingFromVelocity &&
            (!pose || !velocity || velocity->velocity.norm() < HEADING_FROM_VELOCITY_MIN_SPEED))
            return false;
        if (mode != LOCAL_MODE && settings.waitForPosition && !pose) return false;
        if (mode == GLOBAL_VELOCITY_MODE && settings.useVelocity && !velocity) return false;
        if (mode != LOCAL_MODE) {
            // These sources mirror those that can give a yaw in fromGravity(). A compass heading
            // counts only if the forward axis passes its check, and a heading offset of zero is no
            // source, just as in gravityHeadingYaw().
            const bool headingSource = (settings.headingEnabled && heading && forwardCheck) ||
                                       (settings.magnetometerEnabled && settings.useMagnetometer && magnetometer) ||
                                       (settings.useVelocity && settings.headingFromVelocity && velocity) ||
                                       initialOrientation || settings.headingOffsetDegrees != 0.0;
            if (!headingSource) return false;
        }
        return true;
    }

    const VioInitSettings settings;
    std::unique_ptr<AccelerometerSmoother> smoother;
    int mode = LOCAL_MODE;
    std::optional<slam::PoseSample> pose;
    std::optional<VelocitySample> velocity;
    std::optional<MagnetometerReading> magnetometer;
    std::optional<HeadingSample> heading;
    std::optional<Eigen::Vector3d> initialPosition;
    std::optional<Eigen::Vector4d> initialOrientation;
    const bool initialPoseIsGlobal;
    bool fromExternalState = false;
    bool initialized = false;
    DebugAPI *debugApi = nullptr;
    std::unique_ptr<TakeOffInit> takeOff;
};

} // namespace

VioInit::~VioInit() = default;

std::unique_ptr<VioInit> VioInit::build(const Parameters &parameters, const Eigen::Vector3d *initialPosition,
                                        const Eigen::Vector4d *initialOrientation, bool allowTakeOffInit,
                                        bool initialPoseIsGlobal, const VisualMotionTestFactory &motionTest) {
    const VioInitSettings settings = VioInitSettings::fromParameters(parameters);
    // Without a forward axis there is nothing to turn onto the velocity, and the yaw would come
    // from the velocity alone, so the configuration is refused at build time.
    if (settings.headingFromVelocity && settings.imuForward.cwiseAbs().maxCoeff() <= NO_FORWARD_AXIS)
        util::throwError("`headingFromVelocity: true` requires `imuForward` in `calibration.json`.\nSee the user "
                         "manual on how to set it.");
    auto init = std::make_unique<VioInitImplementation>(settings, AccelerometerSmoother::build(parameters),
                                                        initialPosition, initialOrientation, initialPoseIsGlobal);
    // Needs both the setting and the caller's consent; otherwise `takeOff` stays null and
    // process() uses the pose and gravity paths.
    if (settings.useTakeOffInit && allowTakeOffInit) init->setTakeOffInit(parameters, motionTest);
    return init;
}

} // namespace odometry
