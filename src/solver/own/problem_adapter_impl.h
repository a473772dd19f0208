#ifndef ORVANTA_SOLVER_OWN_PROBLEM_ADAPTER_IMPL_H
#define ORVANTA_SOLVER_OWN_PROBLEM_ADAPTER_IMPL_H

// The sliding-window solver's problem adapter: registers caller-owned
// parameter blocks, orders them into state and tangent spaces, stores the
// residual blocks by type and evaluates them in float or double.

#include "solver/own/optimizer.h"
#include "solver/records/block_record.h"
#include "solver/records/optimization_problem.h"
#include "solver/records/problem_adapter.h"

#include <memory>

namespace odometry {
struct Parameters;
}

namespace solver {

// Adds the kind of optimiser an adapter runs (1: the Schur-complement
// Levenberg-Marquardt optimiser).
class ProblemAdapterWithGetType : public ProblemAdapter {
public:
    virtual std::int32_t getType() const = 0;
    // Offsets and flags of the block registered at `address`.
    virtual const BlockRecord &blockRecord(const double *address) const = 0;
    // The optimiser's statistics of the last solve.
    virtual const Optimizer::Stats &lastSolveStats() const = 0;
};

// Variants 0 and 1 give the same optimiser; slam.singlePrecisionSolver picks
// single precision.
std::unique_ptr<ProblemAdapterWithGetType> buildProblemAdapter(const odometry::Parameters &parameters, int variant);

// The same adapter seen as the optimiser's problem, for the precision it was
// built with (null for the other).
OptimizationProblem<float> *asFloatProblem(ProblemAdapterWithGetType &adapter);
OptimizationProblem<double> *asDoubleProblem(ProblemAdapterWithGetType &adapter);

} // namespace solver

#endif
