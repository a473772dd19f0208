#ifndef ORVANTA_ODOMETRY_FILTERSESSION_SESSION_IMPLEMENTATION_H
#define ORVANTA_ODOMETRY_FILTERSESSION_SESSION_IMPLEMENTATION_H

// The filter back end's class, shared only by its own source files: one per
// job (construction and queries, the sample step, the frame stage, the
// output at a time, the auxiliary updates).

#include "odometry/filter/ekf.h"
#include "odometry/filtersession/session_settings.h"
#include "odometry/init/ekf_init.h"
#include "odometry/pointcloud/point_cloud_handler.h"
#include "odometry/records/back_end.h"
#include "odometry/records/debug_api.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/records/vio_adapter.h"
#include "odometry/sensors/barometer.h"
#include "odometry/sensors/ekf_update_uncertainty.h"
#include "odometry/sensors/gyroscope_rotation.h"
#include "odometry/sensors/heading_state.h"
#include "odometry/sensors/stationarity_detector.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "odometry/slambridge/session_context.h"
#include "odometry/slambridge/slam_handler.h"
#include "odometry/tracker_control/tracker_control.h"
#include "odometry/update/duplicate_frame_check.h"
#include "odometry/update/visual_update.h"
#include "util/io/json_lines_file.h"
#include "util/timing/fps_estimator.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace odometry {

class SessionImpl : public EkfBackEnd {
public:
    SessionImpl(std::unique_ptr<SessionContext> &context, Barometer *barometer);
    ~SessionImpl() override;
    // The stereo filter initialiser, when this session has one.
    const EkfInit *stereoInitialiser() const { return ekfInit.get(); }

    // --- BackEnd ---
    void connectDebugAPI(DebugAPI &api) override;
    std::string statusString() const override;
    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &poseSamples,
                          const std::optional<util::GnssConverter> &gnss, Output &out) override;
    bool needsInitialState() const override;
    bool setInitialState(const InitialState &state) override;
    void processTrigger(double t, Output &out, bool interpolate) override;
    void setInitialPose(const InitialPose &pose) override;

    // --- EkfBackEnd ---
    double timeShift() const override;
    int fusionReadiness() const override;
    bool isGloballyAligned() const override { return globallyAligned; }
    bool ignoresGlobalPoseInputs() const override;
    Eigen::Vector3d lastGoodPosition() const override { return lastGoodPositionValue; }
    Eigen::Vector4d orientation() const override;

    // --- Auxiliary updates ---
    void applyExternalPoseStateResult(const ExternalPoseState::Result &r);
    void processCalibratedAltitudeSample(const AltitudeSample &a, const std::optional<util::GnssConverter> &gnss);
    void feedBarometer(const SyncedSample &sample, const std::optional<util::GnssConverter> &gnss);
    void magnetometerUpdate(const CalibratedMagnetometerSample &sample);
    // The connected debug publisher; null when none.
    DebugPublisher *debugPublisher() const;
    void publishUpdate(DebugPublisher::Update kind, double time) const;
    void headingUpdate(const HeadingSample &sample);
    void velocityUpdate(const VelocitySample &sample);
    void speedUpdate(const SpeedSample &sample);

    // The context leaves with the back end being replaced.
    std::unique_ptr<SessionContext> takeContext() { return std::move(context); }
    SessionContext &sharedContext() { return *context; }
    const EKF &filter() const { return *ekf; }
    void seedFromOldPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool aligned);
    // Waits for SLAM's pending results and stops it (saving its map), so
    // that the back end replacing this one starts its own.
    void stopSlam() { slamHandler.reset(); }

private:
    // 0 stop, 1 provisional output written, 2 initialised.
    int initStep(const SyncedSample &sample, const std::vector<slam::PoseSample> &poseSamples,
                 const std::optional<util::GnssConverter> &gnss, Output &out);
    void externalPoseStep(const std::vector<slam::PoseSample> &poseSamples, double imuTime, Output &out);
    ProcessResult frameStep(const SyncedSample &sample, const std::shared_ptr<tracker::FrameSet> &frameSet,
                            const std::optional<util::GnssConverter> &gnss, Output &out);
    // False when the frame must not join the trail.
    bool visualStep(tracker::FrameSet &frameSet, double t, bool doVisualUpdate, bool keepPreviousPose, Output &out);
    void fillPointCloud(std::vector<PointFeature> &points) const;
    // The gyroscope bias read at rest while the camera sees no motion.
    void stationaryGyroBiasUpdate(const SyncedSample &sample, double frameInterval);
    bool slamStep(const SyncedSample &sample, const std::shared_ptr<tracker::FrameSet> &frameSet, bool frameAdded);
    void addTrackPoints(const tracker::FrameSet &frameSet);
    void writeVisualUpdateLog();
    // What the frame set's visualisation record learns from the step.
    void recordFrameVisualization(const tracker::FrameSet &frameSet, FrameVisualization &record);
    void rebuildVioInit(const Eigen::Vector3d *position, const Eigen::Vector4d *orientation, bool allowTakeOff,
                        bool aligned);

    // Construction order; destruction runs in reverse.
    std::unique_ptr<SessionContext> context;
    const Parameters &parameters;
    const SessionSettings settings;
    Barometer *barometer;
    std::unique_ptr<EKF> ekf;
    PoseTrailTracks trailTracks;
    std::unique_ptr<util::FpsEstimator> cameraFps;
    std::unique_ptr<util::FpsEstimator> imuFps;
    std::unique_ptr<VisualUpdate> visualUpdate;
    // With visualUpdateLogPath: what each visual update tried.
    std::unique_ptr<util::JsonLinesFile> visualUpdateLog;
    VisualUpdateDebugOutput visualUpdateDebug;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<HeadingState> headingState;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
    std::unique_ptr<StationarityDetector> stationarityDetector;
    // Since the previous frame set the tracker saw.
    std::unique_ptr<GyroscopeRotation> gyroscopeRotation;
    std::unique_ptr<CoordinateTransformer> coordinateTransformer;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<SlamHandler> slamHandler;
    util::Allocator<Output::PoseTrail> poseTrailPool{"backend pose trail"};
    std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> speedUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> velocityUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> magnetometerUncertainty;

    Eigen::Vector3d lastGoodPositionValue = Eigen::Vector3d::Zero();
    double lastConditioningTime = 0.0;
    std::optional<double> altitudeMinimum;
    std::optional<double> lastFrameTime;
    // The gyroscope samples since the previous frame set, for the bias update
    // at rest.
    Eigen::Vector3d gyroscopeSinceFrame = Eigen::Vector3d::Zero();
    int gyroscopeSamplesSinceFrame = 0;
    // The reading of the filter's latest propagation, for the output's
    // acceleration.
    std::optional<Eigen::Vector3d> lastAccelerometer;
    int lastVisualUpdateCount = 0;
    bool slamCandidateTaken = false;
    bool vpsAugmentRequest = false;
    bool globallyAligned = false;
    bool velocityNotYetUpdated = true;

    // The step's own copy of the sample, whose velocity it may fill.
    SyncedSample sampleCopy;
    std::vector<std::size_t> trackStoreCandidates;
    std::vector<PointFeature> ownPoints;
    std::vector<VisualUpdateTrack> usedTracks;
    TrackerControl::Input trackerInput;
    TrackerControl::Output trackerOutput;
    VisualUpdateResult visualUpdateStats;
    tracker::FrameSet::FrameList vioFrames;
    std::vector<TrackPoint> trackPoints;
    // Stand in for SLAM's map points without a SLAM handler.
    const std::vector<SlamTrackPoint> noMapPoints;
    const SlamTrackIndex noMapPointIndex;
};

} // namespace odometry

#endif
