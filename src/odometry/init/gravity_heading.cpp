/*
 * Levels an orientation with the accelerometer, then picks the turn about the vertical that
 * gravity leaves open. A caller gets R from gravityAlignedRotation, passes it to gravityHeadingYaw
 * and, if a yaw comes back, uses R * rotationAboutVertical(yaw); with the turn on the right, the
 * up axis stays where R put it.
 */
#include "odometry/init/gravity_heading.h"

#include "util/base/numeric_helpers.h"
#include "util/math/rotation_between.h"

#include <Eigen/Geometry>

#include <cmath>

namespace odometry {
namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
// For a unit imuForward this asks for an axis at least about 5.7 degrees off vertical; closer than
// that, its horizontal part is too short to give a dependable direction.
constexpr double FORWARD_CHECK_MIN_HORIZONTAL = 0.1;

} // namespace

Eigen::Matrix3d gravityAlignedRotation(const Eigen::Vector3d &a) {
    return util::quaternionFromTwoVectors(Eigen::Vector3d::UnitZ(), a).toRotationMatrix();
}

bool compassForwardCheck(const VioInitSettings &settings, const Eigen::Matrix3d &R,
                         const std::optional<HeadingSample> &heading) {
    const Eigen::Vector3d forward = R.transpose() * settings.imuForward;
    return heading && forward.head<2>().norm() >= FORWARD_CHECK_MIN_HORIZONTAL;
}

std::optional<double> gravityHeadingYaw(const VioInitSettings &settings, const Eigen::Matrix3d &R,
                                        const std::optional<MagnetometerReading> &magnetometer,
                                        const std::optional<HeadingSample> &heading) {
    const double offset = settings.headingOffsetDegrees * DEGREES_TO_RADIANS;
    if (magnetometer) {
        Eigen::Vector3d m = magnetometer->field;
        if (settings.magnetometerOffset) m -= *settings.magnetometerOffset;
        const Eigen::Vector3d w = R.transpose() * m;
        // Under R * Rz(yaw) the levelled field turns by -yaw, so without an offset it ends up at
        // the angle of the declination.
        return std::atan2(w.y(), w.x()) - util::compassHeadingToAngle(magnetometer->declinationDegrees) + offset;
    }
    if (compassForwardCheck(settings, R, heading)) {
        const Eigen::Vector3d forward = R.transpose() * settings.imuForward;
        return std::atan2(forward.y(), forward.x()) - util::compassHeadingToAngle(heading->heading) + offset;
    }
    // An offset of exactly zero counts as no source, so the caller learns that the heading is
    // unknown.
    if (offset != 0.0) return offset;
    return std::nullopt;
}

Eigen::Matrix3d rotationAboutVertical(double angle) {
    return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

} // namespace odometry
