#ifndef ORVANTA_ODOMETRY_SENSORS_POINT_CLOUD_HANDLER_H
#define ORVANTA_ODOMETRY_SENSORS_POINT_CLOUD_HANDLER_H

// Gathers the depth and lidar information of each frame set for the back ends
// and for SLAM: has depth computed, attaches it to tracked features, picks the
// sweep that belongs to a frame, turns it into a motion-compensated cloud and
// hands clouds to a connected visualisation.

#include "odometry/backend/pose_trail_view.h"
#include "tracker/frame/feature.h"
#include "tracker/frame/frame_set.h"
#include "util/lidar_sample.h"
#include "util/point_cloud.h"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;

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

    // Has depth computed for the set: by its front-end images when it has
    // them, else from its rectified stereo pair into the first VIO frame.
    virtual void computeDepth(tracker::FrameSet &frameSet) = 0;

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
