#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_TRAIL_POSE_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_TRAIL_POSE_MEASUREMENT_H

// The poses of several distinct trail poses (or of the current pose), stacked
// into one measurement.

#include "odometry/measurements/pose_list_measurement.h"

namespace odometry {

class TrailPoseMeasurement final : public PoseListMeasurement {
public:
    TrailPoseMeasurement(std::vector<EKF::PoseMeasurement> poses, double variance, bool withOrientation)
        : PoseListMeasurement(std::move(poses), variance, withOrientation) {}

    // Nothing for an empty list.
    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const override;
};

} // namespace odometry

#endif
