#ifndef ORVANTA_ODOMETRY_RECORDS_POSE_TRAIL_VIEW_H
#define ORVANTA_ODOMETRY_RECORDS_POSE_TRAIL_VIEW_H

// The odometry's poses as its readers see them: the current pose (index -1)
// and the trail of recent poses (0 newest, going back in time). The back
// end's VIO adapters answer it; other components and tests give fixed trails.

#include <Eigen/Core>

#include <utility>

namespace odometry {

class PoseTrailView {
public:
    virtual ~PoseTrailView();
    virtual int poseTrailSize() const = 0;
    virtual Eigen::Vector3d posePosition(int i) const = 0;
    // (w, x, y, z), world to IMU.
    virtual Eigen::Vector4d poseOrientation(int i) const = 0;
    virtual double poseTime(int i) const = 0;

    // (valid, index) of the trail pose whose time is nearest t (the first of
    // equally near ones; index 0 for an empty trail). Invalid when t is older
    // than the whole trail, or when maxTimeDifference > 0 and the chosen
    // pose is farther from t.
    virtual std::pair<bool, int> nearestPoseIndex(double t, double maxTimeDifference) const;
};

} // namespace odometry

#endif
