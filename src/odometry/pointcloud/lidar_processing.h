#ifndef ORVANTA_ODOMETRY_POINTCLOUD_LIDAR_PROCESSING_H
#define ORVANTA_ODOMETRY_POINTCLOUD_LIDAR_PROCESSING_H

// One lidar sweep to a motion-compensated point cloud: thinning on the
// sensor's ring-and-column grid, range and sector filters, optional normals
// from grid neighbours, and every point placed with the pose interpolated
// along the odometry's trail at its own time.

#include "odometry/pointcloud/lidar_settings.h"
#include "odometry/records/pose_trail_view.h"
#include "util/sensors/lidar_sample.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace odometry {

// A surviving point of the sweep; a scratch list of these is reused between calls.
struct LidarKeptPoint {
    Eigen::Vector3f position;
    double time = 0.0;
    float intensity = 0.0f;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    std::uint32_t order = 0; // place in the grid walk
};

struct LidarCalibration {
    int model = 0;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

// Grid of a lidar model: rings × columns, point index ring + rings × column.
struct LidarGrid {
    int rings = 1;
    int columns = 0;
};
LidarGrid lidarGrid(int model, int pointCount);

// Fills `out` in the frame given by `reference` (a world-to-target matrix,
// usually the first camera's). The trail must not be empty. Normals are
// refused for every model but the 32-ring one. A sweep running past the
// current pose warns once and keeps the points placed so far.
void processLidarSample(const util::LidarSample &sample, const Eigen::Matrix4d &reference, util::PointCloud &out,
                        const LidarCalibration &calibration, const PoseTrailView &trail, const LidarSettings &settings,
                        std::vector<LidarKeptPoint> &scratch);

} // namespace odometry

#endif
