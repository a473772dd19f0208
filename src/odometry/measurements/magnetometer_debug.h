#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_MAGNETOMETER_DEBUG_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_MAGNETOMETER_DEBUG_H

// The magnetometer as a debug tool sees it against the filter.

#include "odometry/records/synced_sample.h"

#include <Eigen/Core>

namespace odometry {

class DebugPublisher;

// Hands the publisher the compass direction of the sample's field (less the
// magnetometer bias, turned into the world by `orientation`, the
// world-to-IMU quaternion w, x, y, z) and the direction `declinationDegrees`
// expects. Nothing when the field is (nearly) vertical in the world.
void publishMagnetometerDebug(DebugPublisher &publisher, const CalibratedMagnetometerSample &sample,
                              const Eigen::Vector3d &bias, const Eigen::Vector4d &orientation,
                              double declinationDegrees);

} // namespace odometry

#endif
