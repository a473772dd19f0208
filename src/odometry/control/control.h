#ifndef ORVANTA_ODOMETRY_CONTROL_CONTROL_H
#define ORVANTA_ODOMETRY_CONTROL_CONTROL_H

// The odometry's entry object: every sensor input of a session passes
// through it. It pairs the IMU streams, synchronises all inputs, runs one
// back-end step per synchronised sample under its lock, decides which outputs
// reach the caller, rebuilds the back end when tracking never starts or is
// lost, and answers triggers with outputs.
//
// The output callback runs on the processing thread (the synchroniser's
// worker, or the caller of addGyro/addAcc) under the control's lock; it must
// not call back into the control. A failure on the worker thread is printed
// and then thrown by every later input call.

#include "odometry/control/control_parts.h"
#include "odometry/records/output.h"
#include "slam/records/pose_sample.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct ControlSettings;
struct DebugAPI;
struct Parameters;
// Visual-positioning input, which this build does not support.
struct VpsSample;

class Control {
public:
    using OutputCallback = std::function<void(const Output &)>;

    virtual ~Control();
    // The API (and its publisher) must outlive the control.
    virtual void connectDebugAPI(DebugAPI &api) = 0;
    // The back end's status text; empty without a back end.
    virtual std::string statusString() = 0;
    // Replaces the back end by a new one; with keepPose the new one starts
    // from the old one's pose. Nothing happens before the first sample.
    virtual void resetBackEnd(bool keepPose) = 0;
    virtual void addGyro(double time, const Eigen::Vector3d &value) = 0;
    virtual void addAcc(double time, const Eigen::Vector3d &value) = 0;
    virtual void addBarometer(double time, double pressure, std::optional<double> temperature) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field) = 0;
    virtual void addWorldMagneticField(double time, const Eigen::Vector3d &field) = 0;
    virtual void addVelocity(double time, const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) = 0;
    virtual void addSpeed(double time, double speed, double standardDeviation) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    // Always throws.
    virtual void addVpsSample(const VpsSample &sample) = 0;
    virtual void addPoseSample(const slam::PoseSampleMaybeWgs &sample) = 0;
    // Delivers the low-latency front end's finished outputs on this thread.
    virtual void flushFrontEndOutputs() = 0;
    virtual void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addTrigger(double time, int tag) = 0;

    // Takes its own copy of the parameter record.
    static std::unique_ptr<Control> build(const Parameters &parameters, const OutputCallback &outputCallback);
    static std::unique_ptr<Control> build(const Parameters &parameters, const OutputCallback &outputCallback,
                                          const ControlParts &parts);
    // With settings that differ from those the record gives.
    static std::unique_ptr<Control> build(const Parameters &parameters, const ControlSettings &settings,
                                          const OutputCallback &outputCallback, const ControlParts &parts);
};

} // namespace odometry

#endif
