/*
 * Joins a normal-equation builder and a Levenberg-Marquardt solver into one optimiser whose
 * interface hides the working precision. A caller builds it, sets a problem, which the builder
 * holds by pointer and the solver is sized for, and then runs it. Marginalisation and debug
 * evaluation go straight to the builder and take no solver step.
 */
#include "solver/own/optimizer.h"

#include "solver/own/optimizer_base.h"
#include "util/base/error.h"

namespace solver {

namespace {

// Runs in T; a problem in the other precision U is refused.
template <class T, class U>
class OptimizerImpl final : public Optimizer {
public:
    OptimizerImpl() : builder(buildSchurNormalEquations<T>()), solver(buildLMSolver<T>(*builder)) {}

    bool setProblem(OptimizationProblem<double> &problem, double initialDamping) override {
        return bind(problem, initialDamping);
    }
    bool setProblem(OptimizationProblem<float> &problem, float initialDamping) override {
        return bind(problem, initialDamping);
    }

    bool marginalize(std::int32_t first, std::int32_t count, float damping, Eigen::MatrixXd &hessian,
                     Eigen::VectorXd &rhs, Eigen::VectorXd &state) override {
        return builder->marginalize(problemOrFail(), first, count, double(damping), hessian, rhs, state);
    }

    Stats run(std::int32_t maxIterations) override {
        Stats stats;
        bool anyAccepted = false;
        typename LMSolver<T>::StepResult last, lastAccepted;
        for (std::int32_t i = 0; i < maxIterations; ++i) {
            last = solver->step();
            if (i == 0) stats.initialCost = last.costBefore;
            // Counts rejected steps too, so iterations minus rejected is the number of accepted
            // steps; the adapter's solve relies on this.
            stats.iterations += 1;
            if (last.accepted) {
                lastAccepted = last;
                anyAccepted = true;
            } else {
                stats.rejected += 1;
            }
            if (last.status != LMSolver<T>::RUNNING) break;
        }
        // A rejected step does not count towards the final cost: if step 3 is accepted and steps 4
        // and 5 are rejected, it is step 3's costAfter. With no step run, both costs stay at -1.
        if (stats.iterations > 0) stats.finalCost = anyAccepted ? lastAccepted.costAfter : last.costBefore;
        switch (stats.iterations > 0 ? last.status : 0) {
        // Still running here means that the loop used up maxIterations.
        case LMSolver<T>::RUNNING: stats.status = 2; break;
        case LMSolver<T>::CONVERGED: stats.status = 1; break;
        case LMSolver<T>::STOPPED: stats.status = 3; break;
        default: stats.status = 4;
        }
        return stats;
    }

    double debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                         Eigen::VectorXd *rhs) override {
        problemOrFail();
        return builder->debugEvaluate(jacobian, residual, hessian, rhs);
    }

    std::int32_t kind() const override { return builder->kind(); }

private:
    template <class P, class D>
    bool bind(OptimizationProblem<P> &problem, D initialDamping) {
        // The branch is chosen at compile time, as the builder's setter does not accept a problem
        // of the other precision.
        if constexpr (!std::is_same<P, T>::value) {
            (void)problem, (void)initialDamping;
            util::throwInternalError(38);
        } else {
            // Only the address is kept, so the problem must outlive its use here.
            builder->setHeldProblem(&problem);
            const int n = problem.stateSize(), m = problem.tangentSize();
            solver->init(n, m);
            // Any value but exactly -1 replaces the damping, 0 included.
            if (initialDamping != D(-1)) solver->setLambda(T(initialDamping));
            return n != 0 && m != 0;
        }
    }

    OptimizationProblem<T> &problemOrFail() {
        // Nothing to work on before a problem is set.
        ORVANTA_ASSERT(builder->heldProblem() != nullptr, 1410);
        return *builder->heldProblem();
    }

    // Declared before the solver, whose construction dereferences it; the solver is also destroyed
    // first.
    std::unique_ptr<OptimizerBase<T>> builder;
    std::unique_ptr<LMSolver<T>> solver;
};

} // namespace

std::unique_ptr<Optimizer> Optimizer::build(bool singlePrecision, int variant) {
    if (variant == 0) variant = 1;
    ORVANTA_ASSERT(variant != 2, 131);
    if (variant != 1) util::throwError("not supported");
    if (singlePrecision) return std::make_unique<OptimizerImpl<float, double>>();
    return std::make_unique<OptimizerImpl<double, float>>();
}

} // namespace solver
