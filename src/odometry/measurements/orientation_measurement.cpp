#include "odometry/measurements/orientation_measurement.h"

#include "odometry/filter/ekf_quaternion.h"

namespace odometry {

OrientationMeasurement::OrientationMeasurement(const Eigen::Vector4d &orientation, double variance, int poseIndex)
    : BlockMeasurement(orientation, Eigen::Matrix4d::Identity() * variance,
                       EKFUpdateForm::normalizingAndSymmetrizing()),
      poseIndex(poseIndex) {}

int OrientationMeasurement::firstColumn(const EKFStateIndex &layout) const {
    layout.requirePose(poseIndex);
    return layout.orientationIndex(poseIndex);
}

Eigen::VectorXd OrientationMeasurement::comparedValue(const EKFLinearizationPoint &point) const {
    // A trail pose may lie on the other side of the quaternion sphere from
    // the current orientation: the sign is chosen against the pose itself.
    const Eigen::Vector4d pose = point.state.segment<4>(point.layout.orientationIndex(poseIndex));
    return alignedQuaternion(value, pose);
}

} // namespace odometry
