#ifndef ORVANTA_SOLVER_TERMS_ROBUST_TERMS_H
#define ORVANTA_SOLVER_TERMS_ROBUST_TERMS_H

// Which listed records carry the problem's Huber loss (threshold: the noise
// parameters' slamNoiseFactor). Both back ends read this one line: the own
// solver evaluates such a record under the loss, Ceres hands it the loss. The
// robust pose-graph constraint is not among them: its switch variable is part
// of its residual, not a loss.

#include "solver/records/problem_adapter.h"

namespace solver {

template <class Record>
inline constexpr bool ROBUST_TERM = false;
template <>
inline constexpr bool ROBUST_TERM<ProblemAdapter::ResidualBlock::ReprojectionError> = true;
template <>
inline constexpr bool ROBUST_TERM<ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth> = true;

} // namespace solver

#endif
