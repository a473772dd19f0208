/*
 * Publishes the measured and the expected field direction as unit vectors in the same east and
 * north axes, so that they can be compared directly.
 */
#include "odometry/measurements/magnetometer_debug.h"

#include "odometry/measurements/horizontal_direction.h"
#include "odometry/records/debug_api.h"
#include "util/base/numeric_helpers.h"

#include <cmath>

namespace odometry {

void publishMagnetometerDebug(DebugPublisher &publisher, const CalibratedMagnetometerSample &sample,
                              const Eigen::Vector3d &bias, const Eigen::Vector4d &orientation,
                              double declinationDegrees) {
    Eigen::Vector2d measured;
    // With no Jacobian requested, the quaternion column 0 and bias column -1 are unused.
    if (!predictHorizontalDirection(sample.field - bias, orientation, measured, 0, nullptr, -1)) return;
    const double angle = util::compassHeadingToAngle(declinationDegrees);
    publisher.onMagnetometer(sample.time, measured, Eigen::Vector2d(std::cos(angle), std::sin(angle)));
}

} // namespace odometry
