#ifndef ORVANTA_AFT_MARGINALISATION_UNDAMPED_MARGINAL_H
#define ORVANTA_AFT_MARGINALISATION_UNDAMPED_MARGINAL_H

// The prior a marginaliser leaves, taken without the marginalisation's
// damping. The damping is information about the kept key frames centred
// where they sit when they are marginalised; passed on from prior to prior it
// builds up into a prior that holds the window away from where its factors
// put it. The damped marginal of the same problem still tells, coordinate by
// coordinate, the scale below which the undamped one is rounding.

#include "slam/optimization/map_optimizer.h"

#include <functional>
#include <vector>

namespace aft {

// Marginalises the slice again without damping into `out` and finalises it
// over its informative directions (`condition`, when given, is applied to
// the information form first). `damped` is the information-form result of
// the same call with `damping`. False when the undamped marginal cannot be
// had or holds no information; `out` must not be used then.
bool undampedMarginalPrior(slam::MapOptimizer &optimizer, slam::Map &map, const slam::MapSlice &slice,
                           const std::vector<slam::VariableId> &keep, slam::MapOptimizer::KeptPriors keptPriors,
                           const solver::MarginalPrior &damped, double damping, solver::MarginalPrior &out,
                           const std::function<void(solver::MarginalPrior &)> &condition = nullptr);

} // namespace aft

#endif
