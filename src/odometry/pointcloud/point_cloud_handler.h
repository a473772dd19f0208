#ifndef ORVANTA_ODOMETRY_POINTCLOUD_POINT_CLOUD_HANDLER_H
#define ORVANTA_ODOMETRY_POINTCLOUD_POINT_CLOUD_HANDLER_H

// Gathers the depth and lidar information of each frame set for the back ends
// and for SLAM: has depth computed, attaches it to tracked features, colours
// the depth point cloud, picks the sweep that belongs to a frame and turns it
// into a motion-compensated cloud, collects the tracked features whose world
// points the odometry knows, and hands clouds to a connected visualisation.

#include "odometry/records/pose_trail_view.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/feature.h"
#include "util/sensors/lidar_sample.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKFVioAdapter;
class PoseTrailTracks;
struct Parameters;

// A feature of the newest frame set whose world point the odometry knows.
struct TrackPoint {
    int trackId = -1;
    bool valid = true;
    Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world
};

// Pending sweeps, oldest first; the handler removes what it drops or consumes.
using LidarSampleList = std::deque<std::shared_ptr<util::LidarSample>>;

// Where clouds go for display (raw: the sweep as measured, not thinned).
class PointCloudVisualization {
public:
    virtual ~PointCloudVisualization();
    virtual void addPointCloud(int frameNumber, const util::PointCloud &cloud, const util::Colors *colors,
                               bool raw) = 0;
};

class PointCloudHandler {
public:
    // Copies the lidar settings and calibrations; fails on invalid lidar settings.
    static std::unique_ptr<PointCloudHandler> build(const Parameters &parameters);
    virtual ~PointCloudHandler();

    // Processes the first sweep not older than frameTime (or the newest one)
    // into `out`, expressed by `reference` (world to the frame set's first
    // camera), and removes it and every older sweep from the list. A sweep
    // stays when it is empty or the trail is. A sweep of a lidar model without
    // calibration is dropped, with a warning the first time the model is seen.
    virtual void processLidar(const PoseTrailView &trail, LidarSampleList &samples, util::PointCloud &out,
                              int frameNumber, double frameTime, const Eigen::Matrix4d &reference) = 0;

    // With colouring on: gives each point of the set's depth point cloud the
    // colour of the matching colour image where the first VIO frame's camera
    // projects it (black where it does not, or off the image), and hands the
    // coloured cloud to a connected visualisation (an empty one when the set
    // has no depth point cloud or no image to colour it from).
    virtual void colorDepthPointCloud(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &vioFrames) = 0;

    // Has depth computed for the set: by its front-end images when it has
    // them, else from its rectified stereo pair into the first VIO frame.
    virtual void computeDepth(tracker::FrameSet &frameSet) = 0;

    // Refreshes the adapter's camera poses of `frames`, then fills `out` with
    // the tracks of the store's newest entry whose first view is in one of
    // the frames (frame by frame, by track id within a frame; null frames are
    // skipped), whose pixel the frame's camera unprojects and whose world
    // point the adapter knows within the triangulation distance limits.
    virtual void collectTrackPoints(EKFVioAdapter &adapter, const PoseTrailTracks &tracks,
                                    const tracker::FrameSet::FrameList &frames, const tracker::FrameSet &frameSet,
                                    std::vector<TrackPoint> &out) = 0;

    // With feature depths on, two VIO frames and a depth source enabled: each
    // feature whose first view is in frame 0 gets the depth frame's distance
    // (metres, negative when unknown) at that view's point.
    virtual void attachFeatureDepths(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &vioFrames,
                                     std::vector<tracker::Feature> &features) = 0;

    virtual void connectDebugVisualization(PointCloudVisualization *visualization) = 0;
};

// Pixels of world points in each frame seen from the current pose (-1):
// one list per frame, empty for a missing frame; (-1, -1) where a point does
// not project.
void projectPointsToFrames(const PoseTrailView &trail, const std::vector<const tracker::Frame *> &frames,
                           const std::vector<Eigen::Vector3d> &points,
                           std::vector<std::vector<Eigen::Vector2f>> &pixels);

} // namespace odometry

#endif
