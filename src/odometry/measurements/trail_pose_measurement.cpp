/*
 * Gives each listed pose its own seven rows, with identity blocks at that pose's state columns and
 * the measured values in z.
 */
#include "odometry/measurements/trail_pose_measurement.h"

namespace odometry {

bool TrailPoseMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    if (poses.empty()) return false;
    const EKFStateIndex &layout = point.layout;
    // Must come before the index lookups below, as it refuses poses that do not exist.
    Eigen::VectorXd z = startLinearization(layout, POSE_ROWS * static_cast<int>(poses.size()), out);
    for (std::size_t j = 0; j < poses.size(); ++j) {
        const EKF::PoseMeasurement &pose = poses[j];
        // The second entry starts at row 7: position in rows 7–9, quaternion in rows 10–13.
        const int row = POSE_ROWS * static_cast<int>(j);
        out.jacobian.block<3, 3>(row, layout.positionIndex(pose.poseIndex)).setIdentity();
        z.segment<3>(row) = pose.position;
        if (!withOrientation) continue;
        out.jacobian.block<4, 4>(row + 3, layout.orientationIndex(pose.poseIndex)).setIdentity();
        z.segment<4>(row + 3) = alignedOrientation(point, pose);
    }
    finishLinearization(point, z, out);
    return true;
}

} // namespace odometry
