#ifndef ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_HANDLER_H
#define ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_HANDLER_H

// The filter back end's bridge to SLAM. Once per frame set it decides which
// frames become key-frame inputs, fills and submits each a fixed number of
// frame sets after choosing it, and collects the results: a collected result
// corrects the filter through the visual update, re-aligns the map to the
// odometry and replaces the map points the visual update and the point cloud
// read. Frame numbers are the frame sets' running indices, as in the
// pose-trail track store.

#include "odometry/pointcloud/point_cloud_handler.h"
#include "odometry/records/output.h"
#include "odometry/slambridge/session_context.h"
#include "odometry/tracker_control/tracker_control.h"
#include "odometry/update/track_sampler.h"
#include "odometry/update/visual_update.h"
#include "tracker/frame/frame_set.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {

class CoordinateTransformer;
class EKF;
class EKFVioAdapter;
class ExternalPoseState;
class PoseTrailTracks;

class SlamHandler {
public:
    // What the filter back end hands over for one frame set. The references
    // are read (or, for the filter, the store and the visual update,
    // changed) during the call only.
    struct Step {
        Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
        EKF *filter = nullptr;
        PoseTrailTracks *trackStore = nullptr;
        EKFVioAdapter *vioAdapter = nullptr;
        std::vector<PointFeature> *pointFeatures = nullptr;
        ExternalPoseState *externalPoseState = nullptr; // null: none
        VisualUpdate *visualUpdate = nullptr;
        int trackingStatus = 0; // 2: tracking
        std::shared_ptr<tracker::FrameSet> frameSet;
        const std::vector<std::shared_ptr<util::LidarSample>> *lidarSamples = nullptr; // null: none
        tracker::FrameSet::FrameList *vioFrames = nullptr;
        const TrackerControl::Output *trackerOutput = nullptr;
        // The frame set joined the filter's pose trail in this step.
        bool frameAdded = false;
    };

    struct StepResult {
        // A result was applied in this call.
        bool applied = false;
        // This call took a new key-frame candidate.
        bool candidateTaken = false;
        // The applied result reported a numerical failure of SLAM.
        bool numericalError = false;
    };

    virtual ~SlamHandler();

    // Fails with SLAM's own failure (rethrown here, on the odometry's
    // thread) once SLAM has stopped after an error.
    virtual StepResult process(Step &step) = 0;
    // The last applied result's map points, in odometry coordinates, and
    // the index of each odometry track's point among them.
    virtual const std::vector<SlamTrackPoint> &mapPoints() const = 0;
    virtual const SlamTrackIndex &mapPointIndex() const = 0;
    // The last applied result's mesh; null when it had none.
    virtual std::shared_ptr<const reconstruction::Mesh> mapOutput() const = 0;
    // Applied results count as an absolute reference.
    virtual bool absoluteReferenceEnabled() const = 0;
    virtual bool lastResultAnchored() const = 0;
    // Hands SLAM the debug publisher's SLAM publisher, when one is connected.
    virtual void connectDebugAPI() = 0;

    // Fails with "Orvanta error: ..." on a configuration SLAM cannot run
    // with, and when the SLAM builder of the context refuses (a part that
    // the settings need is missing). The context, the transformer and the
    // point-cloud handler must outlive the handler.
    static std::unique_ptr<SlamHandler> build(SessionContext &context, CoordinateTransformer &coordinateTransformer,
                                              PointCloudHandler &pointCloudHandler);
};

} // namespace odometry

#endif
