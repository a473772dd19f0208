#ifndef ORVANTA_ODOMETRY_POINTCLOUD_LIDAR_SWEEP_KEEPING_H
#define ORVANTA_ODOMETRY_POINTCLOUD_LIDAR_SWEEP_KEEPING_H

// The lidar sweeps a back end keeps for its key frames' point clouds: the
// newest ones of one lidar that its pose trail still covers, so that a key
// frame chosen a few frame sets back still finds the sweep of its time.

#include "odometry/pointcloud/point_cloud_handler.h"
#include "odometry/records/pose_trail_view.h"
#include "util/sensors/lidar_sample.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {

// At most this many sweeps are kept, also before the trail has poses.
constexpr std::size_t KEPT_LIDAR_SWEEPS = 15;

struct LidarSweepKeeping {
    // The lidar model whose sweeps are kept; negative: every model's.
    int kind = -1;
    // While the trail holds no past pose, sweeps older than the current pose
    // are dropped; otherwise only the count bounds them then.
    bool currentPoseBoundsEmptyTrail = false;
};

// Appends the sweeps of the kept kind among `arrived` (null ones skipped),
// oldest first as they come; then drops the kept sweeps older than the
// trail's oldest pose and the oldest beyond KEPT_LIDAR_SWEEPS.
void keepLidarSweeps(LidarSampleList &kept, const std::vector<std::shared_ptr<util::LidarSample>> &arrived,
                     const LidarSweepKeeping &keeping, const PoseTrailView &trail);

} // namespace odometry

#endif
