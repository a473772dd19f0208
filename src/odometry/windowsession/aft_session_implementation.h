#ifndef ORVANTA_ODOMETRY_WINDOWSESSION_AFT_SESSION_IMPLEMENTATION_H
#define ORVANTA_ODOMETRY_WINDOWSESSION_AFT_SESSION_IMPLEMENTATION_H

// The sliding-window session's class, shared only by its own source files
// (construction and queries, the sample step).

#include "odometry/pointcloud/point_cloud_handler.h"
#include "odometry/records/vio_adapter.h"
#include "odometry/sensors/external_pose_state.h"
#include "odometry/sensors/gyroscope_rotation.h"
#include "odometry/tracker_control/tracker_control.h"
#include "odometry/tracker_control/tracking_quality_estimator.h"
#include "odometry/windowsession/aft_session.h"
#include "odometry/windowsession/aft_session_settings.h"
#include "odometry/windowsession/output_converter.h"
#include "slam/records/frame_input.h"
#include "tracker/frame/frame_set.h"

#include <cstdint>
#include <memory>

namespace odometry {

// Reports the 1st, (N+1)th, (2N+1)th, ... occurrence of a repeated warning.
class EveryNthWarning {
public:
    explicit EveryNthWarning(std::uint64_t interval) : interval(interval) {}
    bool countAndCheck() { return count++ % interval == 0; }

private:
    std::uint64_t interval;
    std::uint64_t count = 0;
};

// What survives a back-end reset.
struct AftSessionState {
    // The parts keep references to this copy, which outlives every session
    // built over the state.
    std::shared_ptr<const Parameters> parameters;
    AftEstimatorBuilder buildEstimator;
    DebugAPI *debugApi = nullptr;
    // The pose the estimator is given with every sample; the odometry's
    // convention (world-to-IMU, scalar first), all zero for the identity.
    Eigen::Vector3d referencePosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d referenceOrientation = Eigen::Vector4d::Zero();
    slam::FrameInput frame;
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    TrackerControl::Input trackerInput;
    tracker::FrameSet::FrameList vioFrames;
    int trackCount = 0;
    int pointFeatureCount = 0;
    LidarSampleList lidarSamples;
    EveryNthWarning globalPoseWarning{100};
    EveryNthWarning triggerWarning{100};
};

class AftSessionImpl final : public BackEnd {
public:
    explicit AftSessionImpl(std::unique_ptr<AftSessionState> state);
    ~AftSessionImpl() override;

    void connectDebugAPI(DebugAPI &api) override;
    std::string statusString() const override;
    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &globalPoses,
                          const std::optional<util::GnssConverter> &origin, Output &output) override;
    bool needsInitialState() const override { return false; }
    bool setInitialState(const InitialState &) override { return false; }
    void processTrigger(double time, Output &output, bool interpolate) override;
    void setInitialPose(const InitialPose &pose) override;

    // The state leaves with the session being replaced.
    std::unique_ptr<AftSessionState> takeState() { return std::move(state); }

private:
    void skipGlobalPoses(const std::vector<slam::PoseSample> &globalPoses);
    slam::SlamAft::Sample estimatorSample(const SyncedSample &sample) const;
    void trackFrame(const SyncedSample &sample, const Eigen::Vector3d &predictedPosition,
                    const Eigen::Vector4d &predictedOrientation);
    void fillFrameRecord(const SyncedSample &sample);
    void finishOutput(const SyncedSample &sample, Output &output);
    void publishMotion(const SyncedSample &sample, const Output &output) const;

    // Destroyed in reverse: the quality estimator first, the state last.
    std::unique_ptr<AftSessionState> state;
    const AftSessionSettings settings;
    std::unique_ptr<slam::SlamAft> estimator;
    // Built with the estimator, whose track ids it reads.
    std::unique_ptr<aft::OutputConverter> outputConverter;
    std::unique_ptr<TrackerControl> trackerControl;
    // Since the previous frame set the tracker saw.
    std::unique_ptr<GyroscopeRotation> gyroscopeRotation;
    std::unique_ptr<AftVioAdapter> vioAdapter;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<TrackingQualityEstimator> qualityEstimator;
    double lastImuTime = 0.0;
};

} // namespace odometry

#endif
