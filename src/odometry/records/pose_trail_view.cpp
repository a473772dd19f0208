#include "odometry/records/pose_trail_view.h"

#include <cmath>

namespace odometry {

PoseTrailView::~PoseTrailView() = default;

std::pair<bool, int> PoseTrailView::nearestPoseIndex(double t, double maxTimeDifference) const {
    const int n = poseTrailSize();
    int nearest = 0;
    for (int c = 1; c < n; ++c)
        if (std::abs(poseTime(c) - t) < std::abs(poseTime(nearest) - t)) nearest = c;
    if (n > 0 && nearest == n - 1 && poseTime(nearest) > t) return {false, 0};
    // An empty trail answers index 0 (the adapters give the current pose
    // there), still subject to the time limit.
    if (maxTimeDifference > 0.0 && std::abs(t - poseTime(nearest)) > maxTimeDifference) return {false, 0};
    return {true, nearest};
}

} // namespace odometry
