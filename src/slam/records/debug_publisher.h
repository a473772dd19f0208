#ifndef ORVANTA_SLAM_RECORDS_DEBUG_PUBLISHER_H
#define ORVANTA_SLAM_RECORDS_DEBUG_PUBLISHER_H

// A sink for debug views of the SLAM map and its components: a visualiser
// outside the library implements it, and SLAM components take it as an
// optional pointer (null: publish nothing). Nothing published changes the
// estimate. Images are built only for channels the sink enables, so a
// component asks `isEnabled` before drawing.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {
class Frame;
}
namespace util {
struct PointCloud;
}

namespace slam {

class Map;

class DebugPublisher {
public:
    // Image channels, each drawn on the first VIO frame's image.
    enum Channel : std::int32_t {
        // The map-point creator's views of a new key frame.
        DETECTOR_VIEW = 0,
        DETECTED_KEY_POINTS = 1,
        TRIANGULATION_VIEW = 2,
        REPROJECTION_SEARCH_VIEW = 3,
        RE_RECOGNITION_MATCHES = 4,
        POSE_OPTIMIZER_VIEW = 5,
        SINGLE_SHOT_LOCALIZATION = 6,
        KEY_FRAME_VIEW = 8,
    };
    // Kinds of edges between key frames.
    enum EdgeKind : std::int32_t { ODOMETRY = 0, COVISIBILITY = 1, LOOP_CLOSURE_CANDIDATE = 2 };
    // Stages of a loop-closure attempt.
    enum LoopClosureStage : std::int32_t { STARTED = 0, REJECTED = 6, CLOSED = 7 };
    // Key-frame id of a ghost key frame (a proposed pose, not a stored key frame).
    static constexpr int GHOST_KEY_FRAME_ID = -2;

    // What the loop-closure optimiser reports of its last attempt.
    struct CurrentLoopClosureStats {
        bool attempted = false;
        std::uint64_t chainLength = 0;
        bool solveFailed = false;
        bool invalidOdometryLinks = false;
        double maxGravityAngleChangeDegrees = 0.0;
    };

    // One observation of the map optimiser's last problem.
    struct Observation {
        int keyFrameId = -1;
        int mapPointId = -1;
        int cameraId = -1;
        Eigen::Vector2d measured = Eigen::Vector2d::Zero();
        Eigen::Vector2d predicted = Eigen::Vector2d::Zero();
        bool outlier = false;
    };

    using SharedPointCloud = std::shared_ptr<const util::PointCloud>;

    virtual ~DebugPublisher() = default;

    virtual bool isEnabled(int channel) const = 0;

    // A map view: everything added between these two calls belongs to one view.
    virtual void beginMapView() = 0;
    // flags: bits described where the SLAM core publishes.
    virtual void addMapPoint(int mapPointId, const Eigen::Vector3d &position, std::uint32_t flags) = 0;
    virtual void addKeyFrame(int keyFrameId, double time, const Eigen::Matrix4d &pose, std::uint32_t flags) = 0;
    virtual void addKeyFrameEdge(int fromId, int toId, int kind) = 0;
    virtual void addPointCloud(int keyFrameId, const SharedPointCloud &cloud) = 0;
    virtual void addSpeedAndBias(int keyFrameId, const Eigen::Vector3f &velocity, const Eigen::Vector3f &gyroscopeBias,
                                 const Eigen::Vector3f &accelerometerBias) = 0;
    virtual void addIcpResult(bool success, const Eigen::Matrix4d &initialPose, const Eigen::Matrix4d &resultPose,
                              const Eigen::Matrix4d &referencePose, const SharedPointCloud &source,
                              const SharedPointCloud &target) = 0;
    virtual void addLoopIcpResult(bool success, const Eigen::Matrix4d &initialPose, const Eigen::Matrix4d &resultPose,
                                  const Eigen::Matrix4d &referencePose, const SharedPointCloud &source,
                                  const SharedPointCloud &target) = 0;
    virtual void addDebugObservation(const Observation &observation) = 0;
    virtual void addLoopClosureEdge(const Eigen::Vector3d &positionA, const Eigen::Vector3d &positionB, int kind) = 0;
    virtual void setLoopClosureStats(const CurrentLoopClosureStats &stats) = 0;
    virtual void setLoopClosureStage(int stage) = 0;
    virtual void addPosePrior(const Eigen::Vector3d &position, bool hasOrientation,
                              const Eigen::Matrix3d &positionCovariance, const Eigen::Matrix4d &keyFramePose) = 0;
    virtual void addLandmarkPose(const Eigen::Matrix4d &pose) = 0;
    virtual void addLandmarkObservation(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &observedPose,
                                        std::uint8_t flags) = 0;
    // Called only when isEnabled(channel) is true.
    virtual void publishImage(int channel, const cv::Mat &image) = 0;
    virtual void setFrameImage(const cv::Mat &image, double companionValue) = 0;
    virtual void setVioFrames(const std::vector<const tracker::Frame *> &frames, int currentKeyFrameId) = 0;
    virtual void setMap(const Map &map) = 0;
    virtual void endMapView() = 0;
};

} // namespace slam

#endif
