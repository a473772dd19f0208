#ifndef ORVANTA_ODOMETRY_INIT_VIO_INIT_H
#define ORVANTA_ODOMETRY_INIT_VIO_INIT_H

// Decides when the filter may start and from which state. It finds the
// direction of gravity from the accelerometer, and the heading, position and
// velocity from the aiding inputs it is given (pose samples, compass
// headings, magnetometer samples, velocities) or from an initial pose handed
// to its factory. The back end feeds it every synced sample until it
// succeeds and then writes the state into the filter.
//
// Modes: 0 starts from gravity alone; 1 waits for a global position and a
// heading; 2 also for a velocity.

#include "odometry/init/take_off_init.h"
#include "odometry/records/synced_sample.h"
#include "slam/records/pose_sample.h"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct DebugAPI;
struct Parameters;

class VioInit {
public:
    struct InitialState {
        Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world, m
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // w, x, y, z, filter convention
        bool hasVelocity = false;
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        double velocityStd = -1.0; // -1: the filter keeps its velocity covariance
        bool headingKnown = false;
        bool fromExternalState = false;
    };

    // What process() reports.
    enum Result : int {
        NOT_INITIALIZED = 0,
        LOCAL = 1, // gravity and maybe a heading, no global position
        GLOBAL_POSE = 2, // heading and position known
        GLOBAL_POSE_AND_VELOCITY = 3,
    };

    virtual ~VioInit();
    // Forgets the velocity and the accelerometer samples; pose, heading and
    // magnetometer samples stay.
    virtual void reset() = 0;
    virtual bool isInitialized() const = 0;
    virtual void addPoseSample(const slam::PoseSample &sample) = 0;
    virtual void addMagnetometerSample(double time, const Eigen::Vector3d &field, double declinationDegrees) = 0;
    virtual void addHeadingSample(const HeadingSample &sample) = 0;
    virtual void addVelocitySample(const VelocitySample &sample) = 0;
    virtual void setInitFromExternalState(bool fromExternalState) = 0;
    // One attempt; only samples with a frame set can initialise.
    virtual Result process(const SyncedSample &sample, std::optional<InitialState> &out) = 0;
    // The take-off initialiser's anchored pose; false without one or while
    // position or orientation is missing.
    virtual bool takeOffPreview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                                Eigen::Matrix3d &covariance) const = 0;
    virtual void connectDebugAPI(DebugAPI *api) = 0;

    // The initial position and orientation (w, x, y, z) are used only when
    // both are given. Keeps its own copy of the settings it reads. With
    // useTakeOffInit and allowTakeOffInit every input goes to a take-off
    // initialiser, whose frames are judged by the motion test built by
    // `motionTest` (required then).
    static std::unique_ptr<VioInit> build(const Parameters &parameters, const Eigen::Vector3d *initialPosition,
                                          const Eigen::Vector4d *initialOrientation, bool allowTakeOffInit,
                                          bool initialPoseIsGlobal, const VisualMotionTestFactory &motionTest = {});
};

} // namespace odometry

#endif
