#ifndef ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_IMPLEMENTATION_H
#define ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_IMPLEMENTATION_H

#include "odometry/update/measurement_model.h"
#include "odometry/update/visual_update.h"

#include <map>
#include <random>
#include <set>

namespace tracker {
class DynamicThreshold;
}

namespace odometry {

// Storage reused for every track and frame.
struct VisualUpdateWorkArea {
    LandmarkSlotMap slotMap;
    Eigen::VectorXd z;
    Eigen::MatrixXd H;
    Eigen::VectorXd h;
    Eigen::MatrixXd batchH;
    Eigen::VectorXd batchZ;
    Eigen::VectorXd batchPrediction;
    std::vector<Eigen::Vector2d> viewPoints;
    std::vector<Eigen::Vector2d> imageVelocities;
    std::vector<PoseCameraPair> observations;
    std::vector<TrailCameraPose> cameraPoses;
    TriangulatedPoint point;
    std::vector<std::size_t> order;
    std::vector<std::size_t> pointOrder;
    std::vector<SlamTrackPoint> slamPoints;
    std::map<std::int64_t, std::size_t> linkOfKeyFrame;
};

class VisualUpdateImplementation : public VisualUpdate {
public:
    explicit VisualUpdateImplementation(const Parameters &parameters);
    ~VisualUpdateImplementation() override;

    void connectDebugAPI(DebugAPI *api) override { debugApi = api; }
    std::uint8_t vpsUpdate(EKF &ekf, const PoseTrailTracks &trackStore, const CameraFrameList &frames,
                           const VpsSample &sample, std::vector<VpsPointDebug> *debugOutput) override;
    void update(EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                const std::vector<tracker::Feature> &features, const std::vector<SlamTrackPoint> &slamPoints,
                const SlamTrackIndex &slamTrackIndex, std::vector<VisualUpdateTrack> &usedTracks,
                bool allowTriangulatedTracks, bool allowNewLandmarks, std::optional<double> referenceValue,
                const std::vector<std::size_t> &candidates, VisualUpdateResult &result,
                VisualUpdateDebugOutput *debugOutput) override;

    void slamUpdate(EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                    const SlamCorrection &correction, const SlamKeyFrameLinks &links) override;

    // The variant of the measurement model the track calls for; its status unchanged.
    MeasurementModelStatus computeMeasurementModel(const MeasuredTrack &track, TriangulatedPoint &result);
    bool isFarStereoTrack(const EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                          std::int32_t trackId);

    const VisualUpdateStatusCounts &statusCounts() const { return counts; }
    std::size_t rejectedTrackCount() const { return rejectedTracks.size(); }

private:
    // Map-point updates of SLAM feedback modes 1 and 2; the number applied.
    int slamPointUpdates(EKF &ekf, const CameraFrameList &frames, const SlamCorrection &correction,
                         const SlamKeyFrameLinks &links, int mode);
    void slamPoseListUpdate(EKF &ekf, const CameraFrameList &frames, const SlamCorrection &correction,
                            const SlamKeyFrameLinks &links, int mode);
    // Applies the stacked rows and empties the batch.
    void flushBatch(EKF &ekf, double noise);

    const Parameters &parameters;
    MeasurementModelWorkspace workspace;
    std::unique_ptr<TrackSampler> sampler;
    std::unique_ptr<tracker::DynamicThreshold> gateThreshold;
    std::mt19937 generator;
    VisualUpdateStatusCounts counts;
    DebugAPI *debugApi = nullptr;
    std::set<std::int32_t> rejectedTracks;
    VisualUpdateWorkArea work;
    Eigen::Index stackedRows = 0;
};

} // namespace odometry

#endif
