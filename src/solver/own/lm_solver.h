#ifndef ORVANTA_SOLVER_OWN_LM_SOLVER_H
#define ORVANTA_SOLVER_OWN_LM_SOLVER_H

// The Levenberg-Marquardt iteration with multiplicative damping. Accepted
// steps stay in the caller's parameter memory (its only copy of the
// solution); rejected ones are undone.

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace solver {

// What the iteration drives: evaluation (optionally building the normal
// equations), the damping, the linear solve and the application of a step.
template <class T>
class LMProblem {
public:
    // Copies the current parameter values into `state`; returns the cost,
    // negative on failure.
    virtual T evaluate(Eigen::VectorXd &state, bool buildNormalEquations) = 0;
    virtual void setDamping(double lambda) = 0;
    virtual void onStepRejected(double lambda) = 0;
    virtual bool solve(Eigen::Matrix<T, Eigen::Dynamic, 1> &step) = 0;
    // Writes state ⊞ step into the parameter memory.
    virtual void applyStep(const Eigen::VectorXd &state, const Eigen::Matrix<T, Eigen::Dynamic, 1> &step) = 0;
    virtual ~LMProblem() = default;
};

template <class T>
class LMSolver {
public:
    // Step statuses.
    static constexpr std::int32_t RUNNING = 1, CONVERGED = 2, EVALUATION_FAILED = 3, STOPPED = 4;

    struct StepResult {
        std::int32_t status = 0;
        bool accepted = false;
        double costBefore = -1.0;
        double costAfter = -1.0;
    };

    virtual void init(std::int64_t stateSize, std::int64_t tangentSize) = 0;
    virtual void setLambda(T lambda) = 0;
    virtual StepResult step() = 0;
    virtual ~LMSolver() = default;
};

// Damping factor 10, at most 10 rejections in a row, initial damping 0.01,
// convergence below a cost of 1e-6.
template <class T>
std::unique_ptr<LMSolver<T>> buildLMSolver(LMProblem<T> &problem);

} // namespace solver

#endif
