// The recovered IMU factor and the VIO factor: the same reduced state in two
// row orders.

#include "solver/records/problem_adapter.h"
#include "solver/terms/reduced_state_factor.h"
#include "solver/terms/residual_block_evaluation.h"

namespace solver {
namespace {
// Offsets follow the field order of ReducedStateLayout. Tilt takes two entries and every other
// quantity three, and together they must tile h without gaps or overlap, as h is not zeroed first.
// Here the last block starts at 20 and ends the 23 columns; the -1 leaves out frame 1's own
// velocity.
constexpr ReducedStateLayout RECOVERED_IMU_LAYOUT{0, 2, 5, 8, -1, 11, 14, 17, 20};
// Rotation sits at 11, after the three translational quantities, and velocity has its own entries
// at 8, giving 26 columns. The order must match the columns of the stored matrix.
constexpr ReducedStateLayout VIO_LAYOUT{0, 11, 2, 5, 8, 14, 17, 20, 23};
} // namespace

template <class T>
bool NonLinearRecoveredImuFactor::evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const {
    // 15 residuals from 23 state entries, with weightedJacobian as M and offset as c. The
    // weighting is already inside M, so none is applied afterwards.
    evaluateReducedStateFactor<T, 15, 23>(RECOVERED_IMU_LAYOUT, relativeRotation.data(), gravityBasis.data(),
                                          weightedJacobian.data(), offset.data(), double(deltaTime), parameters,
                                          residuals, jacobians);
    return true;
}

template bool NonLinearRecoveredImuFactor::evaluate<float>(const double *const *, float *, float *const *) const;
template bool NonLinearRecoveredImuFactor::evaluate<double>(const double *const *, double *, double *const *) const;

template <class T>
bool ProblemAdapter::ResidualBlock::VioFactor::evaluate(const double *const *parameters, T *residuals,
                                                        T *const *jacobians) const {
    // Here sqrtInformation takes the place of M, as a square 26×26 matrix. The zero time step
    // reduces the displacement to p2 - p1 and removes its contribution to the velocity columns of
    // s1.
    evaluateReducedStateFactor<T, 26, 26>(VIO_LAYOUT, relativeRotation.data(), gravityBasis.data(),
                                          sqrtInformation.data(), offset.data(), 0.0, parameters, residuals, jacobians);
    return true;
}

template bool ProblemAdapter::ResidualBlock::VioFactor::evaluate<float>(const double *const *, float *,
                                                                        float *const *) const;
template bool ProblemAdapter::ResidualBlock::VioFactor::evaluate<double>(const double *const *, double *,
                                                                         double *const *) const;

template <class T>
T evaluateTagged(const StoredBlock<Blocks::RecoveredImuFactor> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::VioFactor> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

ORVANTA_TAGGED_EVALUATION(RecoveredImuFactor)
ORVANTA_TAGGED_EVALUATION(VioFactor)

} // namespace solver
