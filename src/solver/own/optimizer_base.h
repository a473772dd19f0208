#ifndef ORVANTA_SOLVER_OWN_OPTIMIZER_BASE_H
#define ORVANTA_SOLVER_OWN_OPTIMIZER_BASE_H

// The linear-system half of the optimiser: it holds the problem, builds the
// normal equations while the problem evaluates, and serves the
// Levenberg-Marquardt iteration, marginalisation and debug evaluation.

#include "solver/own/lm_solver.h"
#include "solver/own/schur_matrix.h"
#include "solver/records/optimization_problem.h"

namespace solver {

template <class T>
class OptimizerBase : public LMProblem<T> {
public:
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    T evaluate(Eigen::VectorXd &state, bool buildNormalEquations) override {
        return evaluateProblem(*problem, state, buildNormalEquations);
    }
    void applyStep(const Eigen::VectorXd &state, const Vector &step) override { problem->applyStep(state, step); }

    // Evaluates the problem at its current values, building the normal
    // equations when asked; returns its cost unchanged.
    virtual T evaluateProblem(OptimizationProblem<T> &problem, Eigen::VectorXd &state, bool withJacobians) = 0;
    virtual bool marginalize(OptimizationProblem<T> &problem, int first, int count, double lambda,
                             Eigen::MatrixXd &hessian, Eigen::VectorXd &rhs, Eigen::VectorXd &state) = 0;
    // b and the reduced matrix of the kept variables, in double.
    virtual bool normalEquations(Eigen::VectorXd &state, Eigen::VectorXd &rhs, OptimizationProblem<T> &problem,
                                 Eigen::MatrixXd &reduced) {
        (void)state, (void)rhs, (void)problem, (void)reduced;
        return false;
    }
    virtual std::int32_t kind() const { return 1; }
    // The right-hand side b = -Jᵀr of the last build, in the working precision.
    virtual const Vector &rightHandSide() const = 0;

    void setHeldProblem(OptimizationProblem<T> *p) { problem = p; }
    OptimizationProblem<T> *heldProblem() const { return problem; }

    double debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                         Eigen::VectorXd *rhs);

protected:
    OptimizationProblem<T> *problem = nullptr;
};

// The Schur normal-equation builder over `matrix` (a dense Schur matrix of
// the builder's precision when null).
template <class T>
std::unique_ptr<OptimizerBase<T>> buildSchurNormalEquations(std::unique_ptr<SchurMatrix> matrix = nullptr);

extern template class OptimizerBase<float>;
extern template class OptimizerBase<double>;

} // namespace solver

#endif
