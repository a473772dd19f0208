#ifndef ORVANTA_SOLVER_MARGINALISATION_GAUGE_FREE_PRIOR_H
#define ORVANTA_SOLVER_MARGINALISATION_GAUGE_FREE_PRIOR_H

// A dense prior over inertial key frames knows nothing of where the window
// sits in the world (absolute position, heading about the vertical) unless a
// factor said so. Yet it gets information there: the marginalisation's
// damping puts a share of the factors' diagonal on every direction, and once
// the window moves off the prior's linearisation point, the prior's own
// gauge no longer lines up with the current one, so each marginalisation adds
// heading information that no measurement gave. This conditions a prior on
// its gauge: what it says along those directions is dropped, the rest kept.

#include "solver/records/problem_adapter.h"

#include <Eigen/Core>

namespace solver {

// Tangent-space directions of a common world translation (x, y, z) and of a
// common turn about the world z axis, for key frames laid out as the
// marginalisers keep them: position, orientation, velocity and biases (16
// ambient, 15 tangent values each). Empty when the layout differs.
Eigen::MatrixXd gaugeDirections(const Eigen::VectorXd &linearizationPoint);

// Works on a prior in information form (H, b) whose H carries `damping`
// multiplied onto its diagonal: with P the projection that removes the gauge
// directions, H becomes PᵀHP and b becomes Pᵀb, and the damping's share of
// H's diagonal is put back so that the prior stays positive definite. Only
// for priors whose factors hold no absolute information. False, and the
// prior unchanged, when the layout is not that of inertial key frames.
bool conditionOnGauge(MarginalPrior &prior, double damping);

} // namespace solver

#endif
