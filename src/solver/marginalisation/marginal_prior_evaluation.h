#ifndef ORVANTA_SOLVER_MARGINALISATION_MARGINAL_PRIOR_EVALUATION_H
#define ORVANTA_SOLVER_MARGINALISATION_MARGINAL_PRIOR_EVALUATION_H

// The dense prior over a list of blocks. Square-root form: one residual row
// per matrix row, U·δ + r0. Information form: Hessian and gradient blocks,
// no residual rows. δ of an orientation is half the rotation vector of
// x0* ⊗ x, of any other block x - x0.

#include "solver/records/block_record.h"
#include "solver/records/optimization_problem.h"
#include "solver/records/problem_adapter.h"

#include <vector>

namespace solver {

// Per-block work of one evaluation, kept by the caller between evaluations
// so that, once grown to the prior's size, evaluating allocates nothing.
template <class T>
struct MarginalPriorScratch {
    std::vector<int> tangentStart, ambientStart;
    std::vector<ParameterBlockSlot> slots;
    std::vector<double> deltas; // tangent order, δ of every block stacked
    std::vector<Eigen::Matrix<double, 3, 4>> deltaJacobians;
    // ∂δ/∂step of an orientation: its δ Jacobian times the plus-Jacobian.
    std::vector<Eigen::Matrix<double, 3, 3>> stepJacobians;
    std::vector<T> rowValues; // square-root form: U·δ + r0
};

// Cost: half the squared norm of the rows (square-root form), or
// ½δᵀHδ - bᵀδ (information form, b being minus the gradient; this leaves out
// the constant ½bᵀH⁻¹b, so it can be negative).
template <class T>
T evaluateMarginalPrior(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks,
                        std::int32_t residualOffset, const double *state, Callback<T> *callback,
                        MarginalPriorScratch<T> *scratch = nullptr);

} // namespace solver

#endif
