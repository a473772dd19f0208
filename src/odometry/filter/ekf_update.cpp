// The one update every measurement goes through: the measurement linearises
// itself at the state; the filter scales its noise, gates it when asked, runs
// the Kalman step and the upkeep the measurement asks for.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/ekf_finite_check.h"
#include "util/base/error.h"

void EKFImplementation::update(const odometry::EKFMeasurement &measurement) {
    odometry::EKFLinearization linearization{updateJacobian, measurementResidual, updateNoise};
    if (!measurement.linearize({state, layout}, linearization)) return;
    const Eigen::Index m = updateJacobian.rows();
    if (updateJacobian.cols() > stateDimension || measurementResidual.size() != m || updateNoise.rows() != m ||
        updateNoise.cols() != m)
        util::throwError("Measurement of %d values with a Jacobian of %d x %d and noise %d x %d does not fit a state "
                         "of %d.",
                         static_cast<int>(measurementResidual.size()), static_cast<int>(m),
                         static_cast<int>(updateJacobian.cols()), static_cast<int>(updateNoise.rows()),
                         static_cast<int>(updateNoise.cols()), stateDimension);
    updateNoise *= scale;
    odometry::requireFinite(updateNoise, "noise");
    const odometry::EKFUpdateForm form = measurement.form();
    if (form.gate > 0 && chiSquaredTest(measurementResidual, updateJacobian, form.gate * updateNoise) != 0) return;
    kalmanStep(measurementResidual, updateJacobian, updateNoise, form);
    if (form.normalizeAllQuaternions) normalizeQuaternions(false);
    if (form.symmetrizeCovariance) symmetrizeCovariance();
}
