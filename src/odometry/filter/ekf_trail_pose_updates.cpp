// Stacked pose measurements of several trail poses at once: absolute poses,
// or differences between consecutive entries of the list.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/ekf_quaternion.h"

#include <algorithm>

namespace {

// Rows per measurement even without orientation, so that row offsets are the same in both modes.
constexpr int POSE_ROWS = 7; // position, then quaternion

// One past the last column the entries measure, so that the Jacobian spans
// only the leading rows of the covariance.
int measuredWidth(const odometry::EKFStateIndex &layout, const std::vector<odometry::EKF::PoseMeasurement> &poses,
                  bool withOrientation) {
    int width = 0;
    for (const odometry::EKF::PoseMeasurement &pose : poses)
        width = std::max(width, withOrientation ? layout.orientationIndex(pose.poseIndex) + 4
                                                : layout.positionIndex(pose.poseIndex) + 3);
    return width;
}

} // namespace

// Measures each listed pose directly: identity blocks in the Jacobian, the given pose in z. Three
// poses make 21 rows, the third starting at row 14.
void EKFImplementation::trailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                        bool withOrientation) {
    if (poses.empty()) return;
    // Checked before measuredWidth and the block writes, which turn the pose number into a column
    // without checking it.
    for (const PoseMeasurement &pose : poses) checkTrailPose(pose.poseIndex);
    const int m = POSE_ROWS * static_cast<int>(poses.size());
    updateJacobian.setZero(m, measuredWidth(layout, poses, withOrientation));
    Eigen::VectorXd z = Eigen::VectorXd::Zero(m);
    for (std::size_t j = 0; j < poses.size(); ++j) {
        const PoseMeasurement &pose = poses[j];
        const int row = POSE_ROWS * static_cast<int>(j);
        updateJacobian.block<3, 3>(row, layout.positionIndex(pose.poseIndex)).setIdentity();
        z.segment<3>(row) = pose.position;
        // Without orientation the quaternion rows stay zero and change nothing.
        if (!withOrientation) continue;
        updateJacobian.block<4, 4>(row + 3, layout.orientationIndex(pose.poseIndex)).setIdentity();
        // q and -q are the same rotation, but the update works on plain differences, so the
        // measured quaternion is first aligned with the state's.
        z.segment<4>(row + 3) = odometry::alignedQuaternion(pose.orientation, poseOrientation(pose.poseIndex));
    }
    setIsotropicNoise(m, variance);
    blockUpdate(z);
    // The Kalman step adds to quaternion values like to any others and so does not keep their unit
    // length.
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

// Row block j - 1 measures entry j minus entry j - 1, so n poses give n - 1 blocks and fewer than
// two give none. Positions 2 and 5 along one axis yield z = 3 there. Only differences are
// constrained; an offset common to the listed poses is not measured.
void EKFImplementation::relativeTrailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                                bool withOrientation) {
    if (poses.size() < 2) return;
    for (const PoseMeasurement &pose : poses) checkTrailPose(pose.poseIndex);
    const int m = POSE_ROWS * static_cast<int>(poses.size() - 1);
    updateJacobian.setZero(m, measuredWidth(layout, poses, withOrientation));
    Eigen::VectorXd z = Eigen::VectorXd::Zero(m);
    const auto addEntry = [&](const PoseMeasurement &pose, int row, double sign) {
        // Added rather than assigned: if two consecutive entries name the same trail pose, -1 and
        // +1 meet in the same cell and cancel instead of one overwriting the other.
        updateJacobian.block<3, 3>(row, layout.positionIndex(pose.poseIndex)).diagonal().array() += sign;
        z.segment<3>(row) += sign * pose.position;
        if (!withOrientation) return;
        updateJacobian.block<4, 4>(row + 3, layout.orientationIndex(pose.poseIndex)).diagonal().array() += sign;
        // Each quaternion is aligned with its own state value before the subtraction, so that both
        // terms carry the signs the state uses.
        z.segment<4>(row + 3) += sign * odometry::alignedQuaternion(pose.orientation, poseOrientation(pose.poseIndex));
    };
    for (std::size_t j = 1; j < poses.size(); ++j) {
        const int row = POSE_ROWS * static_cast<int>(j - 1);
        addEntry(poses[j - 1], row, -1);
        addEntry(poses[j], row, +1);
    }
    setIsotropicNoise(m, variance);
    blockUpdate(z);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}
