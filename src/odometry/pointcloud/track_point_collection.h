#ifndef ORVANTA_ODOMETRY_POINTCLOUD_TRACK_POINT_COLLECTION_H
#define ORVANTA_ODOMETRY_POINTCLOUD_TRACK_POINT_COLLECTION_H

// The tracked features of the newest frame set whose world points the
// odometry knows: the step of the point-cloud handler behind
// collectTrackPoints, with its display of the points seen from each camera.

#include "odometry/pointcloud/point_cloud_handler.h"
#include "tracker/frame/frame_set.h"
#include "util/sensors/point_cloud.h"

#include <vector>

namespace odometry {

struct TrackPointScratch {
    // Frame index of each collected point, kept only for the display.
    std::vector<int> frameIndices;
    std::vector<TrackPoint> framePoints;
    util::PointCloud cloud;
};

void collectTrackPointsOf(EKFVioAdapter &adapter, const PoseTrailTracks &tracks,
                          const tracker::FrameSet::FrameList &frames, const tracker::FrameSet &frameSet,
                          const Parameters &parameters, PointCloudVisualization *visualization,
                          TrackPointScratch &scratch, std::vector<TrackPoint> &out);

} // namespace odometry

#endif
