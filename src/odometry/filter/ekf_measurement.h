#ifndef ORVANTA_ODOMETRY_FILTER_EKF_MEASUREMENT_H
#define ORVANTA_ODOMETRY_FILTER_EKF_MEASUREMENT_H

// A measurement of the filter state, as the filter's one update (EKF::update)
// takes it: the measurement linearises itself at the state (Jacobian,
// residual, noise) and says how it is to be applied (gate, upkeep); the
// filter does the rest. A new sensor is a new class of this kind; neither the
// filter nor its interface changes.

#include "odometry/filter/ekf_state_index.h"

#include <Eigen/Core>

namespace odometry {

// The state a measurement is linearised at.
struct EKFLinearizationPoint {
    const Eigen::VectorXd &state;
    const EKFStateIndex &layout;
};

// Where a measurement writes its linearisation: the filter's own work
// storage, so that repeated updates of one shape do not allocate.
struct EKFLinearization {
    // H (m × a, a ≤ N): the derivative of the predicted value by the first a
    // state values. Later columns count as zero, so H only needs to reach the
    // last value the measurement depends on; the update then touches only
    // the first a rows of the covariance.
    Eigen::MatrixXd &jacobian;
    // Measured minus predicted value (m).
    Eigen::VectorXd &residual;
    // Noise covariance (m × m) in the measurement's own units; the filter
    // multiplies it by its covariance scale.
    Eigen::MatrixXd &noise;
};

// How the filter applies a linearised measurement. The defaults fit most.
struct EKFUpdateForm {
    // Above 0: a chi-squared test (95 %) of the residual against
    // H P Hᵀ + gate · R comes first, and a rejected measurement changes
    // nothing. The update itself uses R.
    double gate = 0;
    // H P and H P Hᵀ formed over the column runs of H that are not all zero,
    // as the outlier tests do, rather than over all of its leading columns.
    bool projectColumnRuns = false;
    // The covariance step in Joseph form when the filter is configured so;
    // false: always P − K H P.
    bool josephFormAllowed = true;
    // Upkeep after the step, in this order.
    bool normalizeCurrentQuaternion = true;
    bool normalizeAllQuaternions = false;
    bool symmetrizeCovariance = false;

    // The covariance symmetrised after the step.
    static EKFUpdateForm symmetrizing() {
        EKFUpdateForm form;
        form.symmetrizeCovariance = true;
        return form;
    }
    // Every quaternion renormalised, then the covariance symmetrised.
    static EKFUpdateForm normalizingAndSymmetrizing() {
        EKFUpdateForm form = symmetrizing();
        form.normalizeAllQuaternions = true;
        return form;
    }
};

class EKFMeasurement {
public:
    virtual ~EKFMeasurement() = default;

    // Fills H, the residual and the noise at the point. False when the
    // measurement says nothing there (a direction without a horizontal part,
    // say); the filter then stays as it is. Bad input is refused with an
    // error before anything changes.
    virtual bool linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const = 0;

    virtual EKFUpdateForm form() const { return {}; }
};

} // namespace odometry

#endif
