#ifndef ORVANTA_AFT_SOLVER_RESIDUAL_EVALUATION_H
#define ORVANTA_AFT_SOLVER_RESIDUAL_EVALUATION_H

// Evaluation of one stored residual block: gathers its blocks, evaluates the
// term with Jacobians for the variable blocks when a callback is given, and
// reports residual and Jacobian blocks in block order. Every block costs half
// the squared norm of its weighted residual; the reprojection terms half the
// Huber loss of it.

#include "aft/solver/jacobian_block_writer.h"
#include "aft/solver/residual_block_store.h"
#include "aft/terms/linear_prior.h"

#include <array>
#include <utility>

namespace aft {

// Closes the residual block also when a delivery throws.
template <class T>
class EndOfResidualBlock {
public:
    explicit EndOfResidualBlock(Callback<T> &callback) : callback(callback) {}
    ~EndOfResidualBlock() { callback.endResidualBlock(); }
    EndOfResidualBlock(const EndOfResidualBlock &) = delete;
    EndOfResidualBlock &operator=(const EndOfResidualBlock &) = delete;

private:
    Callback<T> &callback;
};

template <int... D>
constexpr std::array<int, sizeof...(D) + 1> blockStarts() {
    std::array<int, sizeof...(D) + 1> starts{};
    const int sizes[] = {D...};
    for (std::size_t i = 0; i < sizeof...(D); ++i) starts[i + 1] = starts[i] + sizes[i];
    return starts;
}

// Gathered blocks with one Jacobian buffer each.
template <class T, int Rows, int... D>
struct GatheredTerm {
    static constexpr int N = sizeof...(D);
    static constexpr std::array<int, N + 1> starts = blockStarts<D...>();
    std::array<ParameterBlockSlot, N> slots;
    std::array<const double *, N> values;
    std::array<T *, N> jacobians;
    T buffer[Rows * starts[N]];
    T residual[Rows];

    GatheredTerm(const std::array<const BlockRecord *, N> &blocks, const double *state, bool wantJacobians) {
        for (int i = 0; i < N; ++i) {
            slots[i] = gatherSlot(*blocks[i], state);
            values[i] = slots[i].values;
            jacobians[i] = wantJacobians && !slots[i].heldConstant ? buffer + Rows * starts[i] : nullptr;
        }
    }

    T squaredNorm() const {
        T s = 0;
        for (int r = 0; r < Rows; ++r) s += residual[r] * residual[r];
        return s;
    }

    template <std::size_t... I>
    void deliver(Callback<T> &callback, std::index_sequence<I...>) {
        (JacobianBlockWriter<T, Rows, D>{callback}.write(slots[I], buffer + Rows * starts[I]), ...);
    }

    template <std::size_t... I>
    void deliverRobust(Callback<T> &callback, const RobustCost<T> &cost, std::index_sequence<I...>) {
        (RobustJacobianBlockWriter<T, Rows, D>{callback, cost, residual}.write(slots[I], buffer + Rows * starts[I]),
         ...);
    }
};

// A term of plain least squares: `evaluate(values, residual, jacobians)`.
template <class T, int Rows, int... D, class Evaluate>
T evaluatePlainTerm(const std::array<const BlockRecord *, sizeof...(D)> &blocks, std::int32_t residualOffset,
                    const double *state, Callback<T> *callback, Evaluate evaluate) {
    GatheredTerm<T, Rows, D...> term(blocks, state, callback != nullptr);
    evaluate(term.values.data(), term.residual, callback ? term.jacobians.data() : nullptr);
    const T cost = term.squaredNorm() / T(2);
    if (callback) {
        callback->beginResidualBlock(term.residual, Rows, residualOffset);
        EndOfResidualBlock<T> end(*callback);
        term.deliver(*callback, std::index_sequence_for<std::integral_constant<int, D>...>());
    }
    return cost;
}

// A reprojection term under the Huber loss of the noise parameters.
template <class T, int Rows, int... D, class Evaluate>
T evaluateRobustTerm(const std::array<const BlockRecord *, sizeof...(D)> &blocks, std::int32_t residualOffset,
                     const double *state, const slam::NoiseParameters &noise, bool robust, Callback<T> *callback,
                     Evaluate evaluate) {
    GatheredTerm<T, Rows, D...> term(blocks, state, callback != nullptr);
    evaluate(term.values.data(), term.residual, callback ? term.jacobians.data() : nullptr);
    const T s = term.squaredNorm();
    const T c = T(noise.slamNoiseFactor);
    const bool wantDerivatives = callback != nullptr;
    const RobustCost<T> cost = robust && c > 0 ? huberCost(s, c, wantDerivatives) : trivialCost(s, wantDerivatives);
    if (callback) {
        T scaled[Rows];
        for (int r = 0; r < Rows; ++r) scaled[r] = cost.residualScaling * term.residual[r];
        callback->beginResidualBlock(scaled, Rows, residualOffset);
        EndOfResidualBlock<T> end(*callback);
        term.deliverRobust(*callback, cost, std::index_sequence_for<std::integral_constant<int, D>...>());
    }
    return cost.cost;
}

// A linear prior W·(x - x0) on one block: nothing reaches the callback when
// the block is held constant.
template <class T, int N, class Weight>
T evaluateBlockPrior(const BlockRecord &block, const double *mean, const Weight &rowMajorWeight,
                     std::int32_t residualOffset, const double *state, Callback<T> *callback) {
    const ParameterBlockSlot slot = gatherSlot(block, state);
    T weight[N * N];
    for (int i = 0; i < N * N; ++i) weight[i] = T(rowMajorWeight[i]);
    T residual[N];
    T jacobian[N * N];
    const bool deliver = callback && !slot.heldConstant;
    const T cost = evaluateLinearPrior<N, T>(slot.values, mean, weight, residual, deliver ? jacobian : nullptr) / T(2);
    if (deliver) {
        callback->beginResidualBlock(residual, N, residualOffset);
        EndOfResidualBlock<T> end(*callback);
        JacobianBlockWriter<T, N, N>{*callback}.write(slot, jacobian);
    }
    return cost;
}

} // namespace aft

#endif
