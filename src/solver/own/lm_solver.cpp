#include "solver/own/lm_solver.h"

#include <cmath>

namespace solver {

namespace {

template <class T>
class LMSolverImpl final : public LMSolver<T> {
public:
    using Base = LMSolver<T>;
    using typename Base::StepResult;

    explicit LMSolverImpl(LMProblem<T> &problem) : problem(problem) {}

    void init(std::int64_t stateSize, std::int64_t tangentSize) override {
        stepVector.resize(tangentSize);
        x.resize(stateSize);
        candidate.resize(stateSize);
        consecutiveRejections = 0;
        lambda = initialDamping;
        status = Base::RUNNING;
        relinearize = true;
    }

    void setLambda(T value) override { lambda = double(value); }

    StepResult step() override {
        if (status == Base::STOPPED) return {Base::STOPPED, false, -1.0, -1.0};
        // After a rejected step (the linearisation kept) the state is back
        // where the last cost was evaluated: that cost stands.
        const double c0 = relinearize ? double(problem.evaluate(x, true)) : knownCost;
        // A non-finite cost is a failed evaluation too: comparisons with NaN
        // would otherwise accept every later step.
        if (c0 < 0 || !std::isfinite(c0)) {
            status = Base::EVALUATION_FAILED;
            return {Base::EVALUATION_FAILED, false, -1.0, -1.0};
        }
        if (c0 < costThreshold) {
            status = Base::CONVERGED;
            return {Base::CONVERGED, true, c0, -1.0};
        }
        const double used = double(T(lambda)); // the single-precision solver damps in float
        problem.setDamping(used);
        const bool ok = problem.solve(stepVector);
        double c1;
        if (ok) {
            problem.applyStep(x, stepVector);
            c1 = double(problem.evaluate(candidate, false));
            if (c1 < 0) {
                status = Base::EVALUATION_FAILED;
                undo();
                return {Base::EVALUATION_FAILED, false, c0, -1.0};
            }
            if (c1 < costThreshold) {
                status = Base::CONVERGED;
                return {Base::CONVERGED, true, c0, c1};
            }
        } else {
            c1 = 2 * c0;
        }
        const bool accepted = acceptStep(c0, c1);
        relinearize = accepted;
        knownCost = c0;
        if (accepted) return {status, true, c0, c1};
        if (ok) undo();
        problem.onStepRejected(used);
        return {status, false, c0, c1};
    }

private:
    // Accepts c1 <= c0 only, so a NaN cost after the step is rejected.
    bool acceptStep(double c0, double c1) {
        if (c1 <= c0) {
            consecutiveRejections = 0;
            lambda /= dampingFactor;
            return true;
        }
        consecutiveRejections += 1;
        lambda *= dampingFactor;
        if (consecutiveRejections >= maxConsecutiveRejections || lambda == 0) status = Base::STOPPED;
        return false;
    }

    void undo() {
        stepVector.setZero();
        problem.applyStep(x, stepVector);
    }

    LMProblem<T> &problem;
    const double dampingFactor = 10.0;
    const double maxConsecutiveRejections = 10.0;
    const double initialDamping = 0.01;
    const double costThreshold = 1e-6;
    std::int32_t consecutiveRejections = 0;
    double lambda = 0.01;
    std::int32_t status = 0;
    bool relinearize = true;
    // The cost at x, read while the linearisation is kept.
    double knownCost = 0;
    Eigen::Matrix<T, Eigen::Dynamic, 1> stepVector;
    Eigen::VectorXd x;
    Eigen::VectorXd candidate;
};

} // namespace

template <class T>
std::unique_ptr<LMSolver<T>> buildLMSolver(LMProblem<T> &problem) {
    return std::make_unique<LMSolverImpl<T>>(problem);
}

template std::unique_ptr<LMSolver<float>> buildLMSolver(LMProblem<float> &);
template std::unique_ptr<LMSolver<double>> buildLMSolver(LMProblem<double> &);

} // namespace solver
