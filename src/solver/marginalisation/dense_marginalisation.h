#ifndef ORVANTA_SOLVER_MARGINALISATION_DENSE_MARGINALISATION_H
#define ORVANTA_SOLVER_MARGINALISATION_DENSE_MARGINALISATION_H

// What the problem adapter does around the Schur machinery when it turns a
// problem into a dense prior: it checks that the kept blocks can be kept, and
// copies the marginal system, indexed by tangent offset, into a prior laid
// out in the caller's block order.

#include "solver/records/block_record.h"
#include "solver/records/problem_adapter.h"

#include <Eigen/Core>

#include <vector>

namespace solver {

// True when every kept block is registered (non-null), free, listed once,
// and together they cover exactly the tangent range [0, a) with a no larger
// than `keptPartSize`, the part of the tangent space the Schur system keeps.
bool keptBlocksLeadTheTangentSpace(const std::vector<const BlockRecord *> &kept, int keptPartSize);

// Sizes the prior for the kept blocks (form 0) and fills it from the marginal
// system `hessian`, `rhs` (tangent-indexed) and the problem's `state`.
void assembleMarginalPrior(const std::vector<const BlockRecord *> &kept, const Eigen::MatrixXd &hessian,
                           const Eigen::VectorXd &rhs, const Eigen::VectorXd &state, MarginalPrior &prior);

// The largest absolute coefficient of the prior's matrix and vector (0 when
// empty). NaN entries are passed over: the finalisation rejects them.
double largestMarginalCoefficient(const MarginalPrior &prior);

} // namespace solver

#endif
