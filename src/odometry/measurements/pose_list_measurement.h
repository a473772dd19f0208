#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_POSE_LIST_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_POSE_LIST_MEASUREMENT_H

// What the two trail-pose measurements share: a list of measured poses
// (position, then quaternion: seven rows each), one isotropic variance, and
// quaternion rows that stay zero, and so change nothing, unless the
// orientation is measured too.

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_measurement.h"

#include <vector>

namespace odometry {

class PoseListMeasurement : public EKFMeasurement {
public:
    // Every quaternion renormalised and the covariance symmetrised after.
    EKFUpdateForm form() const final;

protected:
    static constexpr int POSE_ROWS = 7;

    PoseListMeasurement(std::vector<EKF::PoseMeasurement> poses, double variance, bool withOrientation);

    // Refuses poses that do not exist; then H zero, m rows wide enough to
    // reach the last measured column, and a zero measurement vector.
    Eigen::VectorXd startLinearization(const EKFStateIndex &layout, int m, EKFLinearization &out) const;
    // The entry's quaternion on the side of its pose's own.
    Eigen::Vector4d alignedOrientation(const EKFLinearizationPoint &point, const EKF::PoseMeasurement &pose) const;
    // Residual z − H x and the noise, once H and z are filled.
    void finishLinearization(const EKFLinearizationPoint &point, const Eigen::VectorXd &z, EKFLinearization &out) const;

    const std::vector<EKF::PoseMeasurement> poses;
    const bool withOrientation;

private:
    const double variance;
};

} // namespace odometry

#endif
