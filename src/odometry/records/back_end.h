#ifndef ORVANTA_ODOMETRY_RECORDS_BACK_END_H
#define ORVANTA_ODOMETRY_RECORDS_BACK_END_H

// The estimator that the odometry control drives: the filter session or the
// sliding-window session. All calls come on the processing thread under the
// control's lock, except the debug connection.

#include "odometry/records/output.h"
#include "odometry/records/synced_sample.h"
#include "slam/records/pose_sample.h"
#include "util/sensors/gnss.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace odometry {

struct DebugAPI;

// Common base of the control and the back ends.
class BackEndBase {
public:
    virtual ~BackEndBase();
};

class BackEnd : public BackEndBase {
public:
    enum ProcessResult : int { NO_OUTPUT = 0, OUTPUT = 1, OUTPUT_WITH_SLAM_RESULT = 2 };

    struct InitialState {
        double time = 0.0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    };

    struct InitialPose {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    };

    ~BackEnd() override;
    virtual void connectDebugAPI(DebugAPI &api) = 0;
    virtual std::string statusString() const = 0;
    // One step; on a non-zero result `output` is filled and belongs to the
    // sample's frame set, on NO_OUTPUT it must be ignored.
    virtual ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &globalPoses,
                                  const std::optional<util::GnssConverter> &origin, Output &output) = 0;
    virtual bool needsInitialState() const = 0;
    virtual bool setInitialState(const InitialState &state) = 0;
    // The estimate at `time`; with `interpolate`, within the pose trail when
    // the time lies before the current time.
    virtual void processTrigger(double time, Output &output, bool interpolate) = 0;
    virtual void setInitialPose(const InitialPose &pose) = 0;
};

// The filter session's further queries.
class EkfBackEnd : public BackEnd {
public:
    ~EkfBackEnd() override;
    // Estimated camera-IMU time shift, seconds.
    virtual double timeShift() const = 0;
    // 0 full state usable, 1 position only, 2 nothing.
    virtual int fusionReadiness() const = 0;
    virtual bool isGloballyAligned() const = 0;
    virtual bool ignoresGlobalPoseInputs() const = 0;
    virtual Eigen::Vector3d lastGoodPosition() const = 0;
    virtual Eigen::Vector4d orientation() const = 0;
};

} // namespace odometry

#endif
