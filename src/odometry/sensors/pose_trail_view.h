#ifndef ORVANTA_ODOMETRY_SENSORS_POSE_TRAIL_VIEW_H
#define ORVANTA_ODOMETRY_SENSORS_POSE_TRAIL_VIEW_H

// What the auxiliary-sensor models read of the odometry's state: the current
// pose (index -1) and the trail of recent poses (0 newest, going back in
// time). The back end's adapters answer it; tests give fixed trails.

#include <Eigen/Core>

namespace odometry {

class PoseTrailView {
public:
    virtual ~PoseTrailView();
    virtual int poseTrailSize() const = 0;
    virtual Eigen::Vector3d posePosition(int i) const = 0;
    virtual Eigen::Vector4d poseOrientation(int i) const = 0; // w, x, y, z
    virtual double poseTime(int i) const = 0;

    // The trail pose whose time is nearest t (the first of equally near ones;
    // 0 for an empty trail). False when t is older than the whole trail, or
    // when maxTimeDifference > 0 and the nearest pose is farther from t.
    virtual bool nearestPoseIndex(double t, double maxTimeDifference, int &index) const;
};

} // namespace odometry

#endif
