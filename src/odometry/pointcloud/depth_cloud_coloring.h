#ifndef ORVANTA_ODOMETRY_POINTCLOUD_DEPTH_CLOUD_COLORING_H
#define ORVANTA_ODOMETRY_POINTCLOUD_DEPTH_CLOUD_COLORING_H

// Colours a frame set's depth point cloud from its colour image: the step of
// the point-cloud handler behind colorDepthPointCloud.

#include "odometry/pointcloud/point_cloud_handler.h"
#include "tracker/frame/frame_set.h"
#include "util/sensors/point_cloud.h"

namespace odometry {

// The cloud's colours are replaced in place; `scratch` receives the coloured
// copy that goes to the visualisation (when one is given).
void colorDepthCloud(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &vioFrames,
                     util::PointCloud &scratch, tracker::FrameSet::FrameList &frameScratch,
                     PointCloudVisualization *visualization);

} // namespace odometry

#endif
