#ifndef ORVANTA_SOLVER_OWN_OPTIMIZER_H
#define ORVANTA_SOLVER_OWN_OPTIMIZER_H

// The own optimiser as the problem adapter sees it: Levenberg-Marquardt over
// Schur-reduced normal equations, in float or double.

#include "solver/records/optimization_problem.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace solver {

class Optimizer {
public:
    // Statuses: 1 converged, 2 iteration limit, 3 stopped after too many
    // rejected steps, 4 failed (evaluation failure, or no step run).
    struct Stats {
        std::int32_t status = 0;
        std::int32_t iterations = 0;
        std::int32_t rejected = 0;
        double initialCost = -1.0;
        double finalCost = -1.0;
    };

    // A problem of the other precision is an internal error. A damping of -1
    // keeps the default. False when the problem has no free variable.
    virtual bool setProblem(OptimizationProblem<double> &problem, double initialDamping) = 0;
    virtual bool setProblem(OptimizationProblem<float> &problem, float initialDamping) = 0;
    // Builds the normal equations with the damping and returns the dense
    // marginal system over the kept range [first, first + count).
    virtual bool marginalize(std::int32_t first, std::int32_t count, float damping, Eigen::MatrixXd &hessian,
                             Eigen::VectorXd &rhs, Eigen::VectorXd &state) = 0;
    virtual Stats run(std::int32_t maxIterations) = 0;
    // The cost at the current values; the non-null outputs receive the full
    // Jacobian, the residual, the reduced matrix of the kept variables and
    // b = -Jᵀr.
    virtual double debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                                 Eigen::VectorXd *rhs) = 0;
    virtual std::int32_t kind() const = 0;
    virtual ~Optimizer() = default;

    // Variants 0 and 1: the Schur-complement optimiser.
    static std::unique_ptr<Optimizer> build(bool singlePrecision, int variant);
};

} // namespace solver

#endif
