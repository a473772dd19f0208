#include "solver/own/problem_adapter_impl.h"

#include "parameters/parameters.h"
#include "solver/ceres/ceres_problem_adapter.h"
#include "solver/marginalisation/dense_marginalisation.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"
#include "solver/own/optimizer.h"
#include "solver/own/problem_adapter_core.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace solver {

namespace {

template <class T>
class ProblemAdapterImpl final : public ProblemAdapterCore, public OptimizationProblem<T> {
public:
    ProblemAdapterImpl(const odometry::Parameters &parameters, int variant)
        : ProblemAdapterCore(NoiseParameters(parameters)),
          optimizer(Optimizer::build(std::is_same<T, float>::value, variant)) {}

    std::int32_t residualSize() const override { return residualTotal; }
    std::int32_t stateSize() const override { return stateTotal; }
    std::int32_t tangentSize() const override { return tangentTotal; }
    const typename OptimizationProblem<T>::Ordering &ordering() const override { return orderingRecord; }

    T evaluate(Eigen::VectorXd &x, Callback<T> *callback) override {
        gatherState(x);
        double total = 0;
        // A cost-only evaluation is the last one of an accepted step: the
        // costs without the loss that the observations are judged by after
        // the solve come with it, kept with the state they were taken at.
        const bool keepPlainCosts = callback == nullptr;
        // Sized by every evaluation, so that the storage is in place (and
        // only grows) before the first cost-only one: evaluating again
        // allocates nothing.
        plainCosts.resize(store.size());
        plainCostState.resize(std::size_t(x.size()));
        if (keepPlainCosts) std::fill(plainCosts.begin(), plainCosts.end(), std::numeric_limits<T>::quiet_NaN());
        for (std::size_t i = 0; i < store.size(); ++i) {
            total += double(store.template evaluate<T>(i, util::at(residualOffsets, i), x.data(), callback, true,
                                                       keepPlainCosts ? &plainCosts[i] : nullptr));
        }
        if (keepPlainCosts) {
            std::copy(x.data(), x.data() + x.size(), plainCostState.begin());
            plainCostsKept = true;
            // The per-block costs read the state of the last refresh; only
            // a refresh can tell whether these are its costs.
            plainCostsCurrent = false;
        }
        return T(total);
    }

    bool applyStep(const Eigen::VectorXd &x, const Eigen::Matrix<T, Eigen::Dynamic, 1> &step) override {
        writeStep<T>(x, step);
        return true;
    }

    double residualBlockCost(ResidualHandle handle) override {
        const std::size_t i = std::size_t(handle) - 1; // handle 0 wraps round and fails below
        const std::int32_t offset = util::at(residualOffsets, i);
        // NaN: a term without a loss, or a cost that was NaN anyway.
        if (plainCostsCurrent && i < plainCosts.size() && !std::isnan(plainCosts[i])) return double(plainCosts[i]);
        // Without the loss, as both back ends report it.
        return double(store.template evaluate<T>(i, offset, state.data(), nullptr, false));
    }

    // The state the per-block costs read, without evaluating the problem:
    // every evaluation leaves the blocks untouched.
    void refresh() override {
        makeOrderingIfNeeded();
        state.resize(stateTotal);
        gatherState(state);
        // The kept costs hold only at the very values they were taken at.
        plainCostsCurrent =
            plainCostsKept && plainCosts.size() == store.size() && plainCostState.size() == std::size_t(state.size()) &&
            std::memcmp(plainCostState.data(), state.data(), sizeof(double) * std::size_t(state.size())) == 0;
    }

    void clear() override {
        ProblemAdapterCore::clear();
        plainCostsKept = plainCostsCurrent = false;
    }

    std::int32_t solve(std::int32_t maxIterations, double initialDamping) override {
        makeOrderingIfNeeded();
        if (!optimizer->setProblem(static_cast<OptimizationProblem<T> &>(*this), T(initialDamping))) return 1;
        lastStats = optimizer->run(maxIterations);
        // A cost that is not finite is a numerical failure, not an improvement.
        if (lastStats.status == 4 || lastStats.finalCost > 1e10 || !std::isfinite(lastStats.finalCost)) return 2;
        if (lastStats.iterations - lastStats.rejected <= 0) return 1;
        return lastStats.finalCost < lastStats.initialCost ? 0 : 1;
    }

    bool marginalize(std::vector<double *> keptAddresses, float damping, MarginalPrior &prior) override {
        makeOrderingIfNeeded();
        state.resize(stateTotal);
        if (!optimizer->setProblem(static_cast<OptimizationProblem<T> &>(*this), T(-1))) {
            util::warn("unexpected empty problem");
            return false;
        }
        std::vector<const BlockRecord *> kept(keptAddresses.size());
        std::int32_t a = 0; // within the kept part once checked, so a × a fits any count
        for (std::size_t i = 0; i < kept.size(); ++i) {
            kept[i] = findBlockRecord(keptAddresses[i]);
            if (kept[i]) a += kept[i]->tangentSize;
        }
        // The Schur system marginalises onto a leading range of its kept
        // part; any other list would give a prior over the wrong coordinates.
        if (!keptBlocksLeadTheTangentSpace(kept, orderingRecord.keptSize)) {
            util::warn("kept blocks of a marginalization must be the leading free blocks");
            return false;
        }
        marginalMatrix.resize(a, a);
        marginalVector.resize(a);
        if (!optimizer->marginalize(0, a, damping, marginalMatrix, marginalVector, state)) return false;
        assembleMarginalPrior(kept, marginalMatrix, marginalVector, state, prior);
        const double largest = largestMarginalCoefficient(prior);
        if (largest > LARGEST_PRIOR_COEFFICIENT) {
            util::warn("marginalization failed numerically with large coefficients (%g > %g)", largest,
                       LARGEST_PRIOR_COEFFICIENT);
            return false;
        }
        return true;
    }

    double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                            Eigen::VectorXd *rhs) override {
        makeOrderingIfNeeded();
        optimizer->setProblem(static_cast<OptimizationProblem<T> &>(*this), T(-1));
        return optimizer->debugEvaluate(jacobian, residual, hessian, rhs);
    }

    const Optimizer::Stats &lastSolveStats() const override { return lastStats; }

    std::unique_ptr<Optimizer> optimizer;
    Optimizer::Stats lastStats;
    Eigen::VectorXd state;
    // Each block's cost without the loss from the last cost-only evaluation
    // (NaN where the term has none), the state it was taken at, and whether
    // the last refresh found the blocks still there.
    std::vector<T> plainCosts;
    std::vector<double> plainCostState;
    bool plainCostsKept = false, plainCostsCurrent = false;
    // The marginal system in the problem's tangent order, before reordering.
    Eigen::MatrixXd marginalMatrix;
    Eigen::VectorXd marginalVector;
};

} // namespace

std::unique_ptr<ProblemAdapterWithGetType> buildProblemAdapter(const odometry::Parameters &parameters, int variant) {
    ORVANTA_ASSERT(variant != 2, 131);
    if (variant != 0 && variant != 1) util::throwError("not supported");
    if (parameters.slam.singlePrecisionSolver) return std::make_unique<ProblemAdapterImpl<float>>(parameters, variant);
    return std::make_unique<ProblemAdapterImpl<double>>(parameters, variant);
}

OptimizationProblem<float> *asFloatProblem(ProblemAdapterWithGetType &adapter) {
    return dynamic_cast<ProblemAdapterImpl<float> *>(&adapter);
}

OptimizationProblem<double> *asDoubleProblem(ProblemAdapterWithGetType &adapter) {
    return dynamic_cast<ProblemAdapterImpl<double> *>(&adapter);
}

ProblemAdapter::Instance ProblemAdapter::build(const odometry::Parameters &parameters, int type) {
    int variant = -1;
    if (type == 0 && parameters.slam.useSlidingWindowSolver)
        variant = 0;
    else if (type == 2 || type == 3 || type == 4)
        variant = type - 2;
    else if (type != 0 && type != 1)
        util::throwError("built without support %d", type);
    Instance instance;
    if (variant < 0) {
        instance.adapter = CeresProblemAdapter::build(parameters);
        instance.type = 1;
        return instance;
    }
    auto adapter = buildProblemAdapter(parameters, variant);
    instance.type = adapter->getType() == 1 ? 3 : 4;
    instance.adapter = std::move(adapter);
    return instance;
}

} // namespace solver
