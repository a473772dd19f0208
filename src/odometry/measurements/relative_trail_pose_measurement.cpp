/*
 * Stacks the differences between neighbouring entries of the pose list, seven rows per pair, so n
 * entries give 7(n − 1) rows.
 */
#include "odometry/measurements/relative_trail_pose_measurement.h"

namespace odometry {

bool RelativeTrailPoseMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    if (poses.size() < 2) return false;
    const EKFStateIndex &layout = point.layout;
    Eigen::VectorXd z = startLinearization(layout, POSE_ROWS * static_cast<int>(poses.size() - 1), out);
    // Adds with += because both entries of a pair write to the same rows. With three poses the
    // middle one carries +1 in rows 0–6 and −1 in rows 7–13; neighbouring entries that name the
    // same pose cancel in H.
    const auto addEntry = [&](const EKF::PoseMeasurement &pose, int row, double sign) {
        out.jacobian.block<3, 3>(row, layout.positionIndex(pose.poseIndex)).diagonal().array() += sign;
        z.segment<3>(row) += sign * pose.position;
        if (!withOrientation) return;
        out.jacobian.block<4, 4>(row + 3, layout.orientationIndex(pose.poseIndex)).diagonal().array() += sign;
        z.segment<4>(row + 3) += sign * alignedOrientation(point, pose);
    };
    for (std::size_t j = 1; j < poses.size(); ++j) {
        const int row = POSE_ROWS * static_cast<int>(j - 1);
        addEntry(poses[j - 1], row, -1);
        addEntry(poses[j], row, +1);
    }
    finishLinearization(point, z, out);
    return true;
}

} // namespace odometry
