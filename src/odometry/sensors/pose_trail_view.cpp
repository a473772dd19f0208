/*
 * Finds the trail entry closest in time to a given instant by a linear scan.
 */
#include "odometry/sensors/pose_trail_view.h"

#include <cmath>

namespace odometry {

PoseTrailView::~PoseTrailView() = default;

bool PoseTrailView::nearestPoseIndex(double t, double maxTimeDifference, int &index) const {
    const int n = poseTrailSize();
    int nearest = 0;
    // On a tie the lower index stays.
    for (int c = 1; c < n; ++c)
        if (std::abs(poseTime(c) - t) < std::abs(poseTime(nearest) - t)) nearest = c;
    index = 0;
    // Even the oldest pose is later than t, so the trail does not reach back to it.
    if (n > 0 && nearest == n - 1 && poseTime(nearest) > t) return false;
    if (n > 0 && maxTimeDifference > 0 && std::abs(t - poseTime(nearest)) > maxTimeDifference) return false;
    index = nearest;
    return true;
}

} // namespace odometry
