#ifndef ORVANTA_ODOMETRY_MEASUREMENTS_BLOCK_MEASUREMENT_H
#define ORVANTA_ODOMETRY_MEASUREMENTS_BLOCK_MEASUREMENT_H

// A direct measurement of consecutive state values (velocity, a position, an
// orientation, a bias): H is the identity on them and zero before them, and
// ends with them, so that the update touches only the leading rows of the
// covariance. The classes derived from it name the block.

#include "odometry/filter/ekf_measurement.h"

#include <Eigen/Core>

namespace odometry {

class BlockMeasurement : public EKFMeasurement {
public:
    bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const final;
    EKFUpdateForm form() const final { return updateForm; }

protected:
    // The measured values, their noise covariance (unscaled) and the form of
    // their update.
    BlockMeasurement(Eigen::VectorXd value, Eigen::MatrixXd noise, const EKFUpdateForm &form = {});

    // The first measured state value; refuses a pose that does not exist.
    virtual int firstColumn(const EKFStateIndex &layout) const = 0;
    // The values compared with the state; the measured ones unless the block
    // needs them brought to its own convention first.
    virtual Eigen::VectorXd comparedValue(const EKFLinearizationPoint &point) const;

    const Eigen::VectorXd value;

private:
    const Eigen::MatrixXd noise;
    const EKFUpdateForm updateForm;
};

} // namespace odometry

#endif
