/*
 * Shared steps for measurements made of a list of poses. startLinearization checks the poses and
 * sizes a zeroed H and z; once their rows are filled, finishLinearization adds the noise and the
 * residual.
 */
#include "odometry/measurements/pose_list_measurement.h"

#include "odometry/filter/ekf_finite_check.h"
#include "odometry/filter/ekf_quaternion.h"

#include <algorithm>
#include <utility>

namespace odometry {

PoseListMeasurement::PoseListMeasurement(std::vector<EKF::PoseMeasurement> poses, double variance, bool withOrientation)
    : poses(std::move(poses)), withOrientation(withOrientation), variance(variance) {}

EKFUpdateForm PoseListMeasurement::form() const { return EKFUpdateForm::normalizingAndSymmetrizing(); }

Eigen::VectorXd PoseListMeasurement::startLinearization(const EKFStateIndex &layout, int m,
                                                        EKFLinearization &out) const {
    // A separate pass, so that a missing pose is refused before out is touched.
    for (const EKF::PoseMeasurement &pose : poses) layout.requirePose(pose.poseIndex);
    // One past the last column the entries measure, so that the Jacobian
    // spans only the leading rows of the covariance.
    int width = 0;
    // With orientations starting at columns 6 and 30, the width is 34. The entries need not be in
    // order.
    for (const EKF::PoseMeasurement &pose : poses)
        width = std::max(width, withOrientation ? layout.orientationIndex(pose.poseIndex) + 4
                                                : layout.positionIndex(pose.poseIndex) + 3);
    out.jacobian.setZero(m, width);
    return Eigen::VectorXd::Zero(m);
}

// Flips the quaternion's sign if needed: q and -q are one rotation, but a component-wise residual
// between them would be large.
Eigen::Vector4d PoseListMeasurement::alignedOrientation(const EKFLinearizationPoint &point,
                                                        const EKF::PoseMeasurement &pose) const {
    return alignedQuaternion(pose.orientation, point.state.segment<4>(point.layout.orientationIndex(pose.poseIndex)));
}

void PoseListMeasurement::finishLinearization(const EKFLinearizationPoint &point, const Eigen::VectorXd &z,
                                              EKFLinearization &out) const {
    const int m = static_cast<int>(z.size());
    // Every row gets the same variance, uncorrelated with the others.
    out.noise.setIdentity(m, m);
    out.noise *= variance;
    requireFinite(z, "measurement");
    // Needs the finished H, since H times the leading state is the prediction.
    out.residual = z - out.jacobian * point.state.head(out.jacobian.cols());
}

} // namespace odometry
