#ifndef ORVANTA_ODOMETRY_INIT_TAKE_OFF_INIT_H
#define ORVANTA_ODOMETRY_INIT_TAKE_OFF_INIT_H

// Starts the odometry of a vehicle that stands still and then takes off.
// While it waits, it keeps short windows of IMU samples and frames, asks a
// visual motion test about every frame and integrates the IMU between frames
// with biases from the oldest frame of the window, where the vehicle is taken
// to be at rest. Once enough frames of the window show motion (and, when
// required, a global position and heading are known) it reports take-off and
// gives a full initial state along the integrated trajectory.

#include "odometry/init/take_off_integrator.h"
#include "odometry/records/pose_trail_view.h"
#include "odometry/records/synced_sample.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct DebugAPI;
struct Parameters;

// The visual motion verdict of the tracking of one frame set: the tracker
// control runs it; tests give fixed verdicts.
class VisualMotionTest {
public:
    enum Status : int { STATIONARY = 0, UNDECIDED = 1, MOVING = 2 };
    virtual ~VisualMotionTest();
    virtual int track(const tracker::FrameSet &frameSet) = 0;
};

// Builds the motion test from the take-off initialiser's own parameter copy,
// in which the tracker's visual stationarity settings are replaced.
using VisualMotionTestFactory = std::function<std::unique_ptr<VisualMotionTest>(const Parameters &)>;

class TakeOffInit {
public:
    struct Result {
        bool valid = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // w, x, y, z, filter convention
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        bool headingKnown = false;
        bool positionKnown = false;
    };

    // globalRequired: take-off also waits for a first position and a first
    // orientation. Fails when a window size is not positive.
    static std::unique_ptr<TakeOffInit> build(const Parameters &parameters, bool globalRequired,
                                              const VisualMotionTestFactory &motionTest);
    virtual ~TakeOffInit();

    virtual bool isTakeOffDetected() const = 0;
    virtual bool hasFirstOrientation() const = 0;
    virtual bool hasFirstPosition() const = 0;
    virtual void addImu(double time, const Eigen::Vector3d &accelerometer, const Eigen::Vector3d &gyroscope) = 0;
    virtual void addFrame(double time, const tracker::FrameSet &frameSet) = 0;
    // Orientation in the filter's convention (world to IMU).
    virtual void addPoseSample(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                               const Eigen::Matrix3d &covariance) = 0;
    virtual void addPositionSample(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addHeadingSample(const HeadingSample &sample) = 0;
    virtual void addMagnetometerSample(double time, const Eigen::Vector3d &field, double declinationDegrees) = 0;
    virtual void result(Result &out) = 0;
    // The anchored pose known so far; true when both position and orientation are.
    virtual bool preview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                         Eigen::Matrix3d &covariance) const = 0;
    virtual void connectDebugAPI(DebugAPI *api) = 0;
    // The integrated trajectory as a pose trail (for display and checks).
    virtual const PoseTrailView &trajectory() const = 0;
};

} // namespace odometry

#endif
