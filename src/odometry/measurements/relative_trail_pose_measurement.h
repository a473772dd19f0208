#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_RELATIVE_TRAIL_POSE_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_RELATIVE_TRAIL_POSE_MEASUREMENT_H

// Differences between consecutive entries of a list of trail poses (later
// minus earlier, positions and quaternion components): the order of the list
// decides the pairs.

#include "odometry/measurements/pose_list_measurement.h"

namespace odometry {

class RelativeTrailPoseMeasurement final : public PoseListMeasurement {
public:
    RelativeTrailPoseMeasurement(std::vector<EKF::PoseMeasurement> poses, double variance, bool withOrientation)
        : PoseListMeasurement(std::move(poses), variance, withOrientation) {}

    // Nothing for fewer than two entries.
    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const override;
};

} // namespace odometry

#endif
