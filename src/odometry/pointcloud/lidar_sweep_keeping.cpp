#include "odometry/pointcloud/lidar_sweep_keeping.h"

namespace odometry {

void keepLidarSweeps(LidarSampleList &kept, const std::vector<std::shared_ptr<util::LidarSample>> &arrived,
                     const LidarSweepKeeping &keeping, const PoseTrailView &trail) {
    for (const std::shared_ptr<util::LidarSample> &sweep : arrived) {
        if (sweep && (keeping.kind < 0 || sweep->kind == keeping.kind)) kept.push_back(sweep);
    }
    // The trail is only asked when there is something to drop: a filter
    // without a pose yet has no current time.
    if (kept.empty()) return;
    const int trailSize = trail.poseTrailSize();
    if (trailSize > 0 || keeping.currentPoseBoundsEmptyTrail) {
        const double oldest = trail.poseTime(trailSize > 0 ? trailSize - 1 : -1);
        while (!kept.empty() && kept.front()->time < oldest) kept.pop_front();
    }
    while (kept.size() > KEPT_LIDAR_SWEEPS) kept.pop_front();
}

} // namespace odometry
