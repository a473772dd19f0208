// Roll and pitch from the accelerometer, heading from the reference.

#include "aft/window/gravity_aligned_pose.h"

#include "util/math/quaternion.h"
#include "util/math/rotation_between.h"

namespace aft {

// Builds the pose as a heading-only rotation applied after a tilt-only one, so that a usable
// accelerometer reading alone decides roll and pitch and the reference only the heading.
util::SE3d gravityAlignedPose(const Eigen::Vector3d &position, const Eigen::Quaternionf &orientation,
                              const Eigen::Vector3f &specificForce) {
    Eigen::Matrix3f forceToVertical = Eigen::Matrix3f::Identity();
    const float norm = specificForce.norm();
    // Keeps the division below from producing NaN; otherwise the identity tilt stands.
    if (norm > 0.0f && std::isfinite(norm)) {
        // The rotation that takes the world vertical onto the force's direction.
        const Eigen::Vector3f forceDirection = specificForce / norm;
        const Eigen::Quaternionf verticalToForce =
            util::quaternionFromTwoVectors(Eigen::Vector3f::UnitZ(), forceDirection);
        // Transposed because body to world must take the force onto the vertical, not the reverse.
        forceToVertical = verticalToForce.toRotationMatrix().transpose();
    }
    const Eigen::Matrix3d tilt = forceToVertical.cast<double>();
    const Eigen::Matrix3d reference = orientation.cast<double>().normalized().toRotationMatrix();
    // The yaw is taken after undoing the tilt; turning about the vertical then leaves the force
    // pointing up.
    const Eigen::Matrix3d heading = util::extractYawRotation(reference * tilt.transpose());
    Eigen::Quaterniond rotation(heading * tilt);
    rotation.normalize();
    return util::SE3d::fromTranslationQuaternion(position, rotation);
}

} // namespace aft
