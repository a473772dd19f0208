#ifndef ORVANTA_SOLVER_TERMS_RESIDUAL_BLOCK_EVALUATION_H
#define ORVANTA_SOLVER_TERMS_RESIDUAL_BLOCK_EVALUATION_H

// The wrappers through which a term file's evaluateTagged evaluates one
// stored residual block: they gather its blocks, evaluate the term with
// Jacobians for the variable blocks when a callback is given, and report
// residual and Jacobian blocks in block order. Every block costs half the
// squared norm of its weighted residual; the reprojection terms half the
// Huber loss of it.

#include "solver/terms/jacobian_block_writer.h"
#include "solver/terms/linear_prior.h"
#include "solver/terms/robust_terms.h"
#include "solver/terms/tagged_evaluation.h"

#include <array>
#include <utility>

namespace solver {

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

    void deliver(Callback<T> &callback) { deliver(callback, std::make_index_sequence<N>()); }

    void deliverRobust(Callback<T> &callback, const RobustCost<T> &cost) {
        deliverRobust(callback, cost, std::make_index_sequence<N>());
    }

private:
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

namespace detail {
template <class T, class Record, std::size_t... I>
GatheredTerm<T, Record::RESIDUALS, Record::BLOCK_SIZES[I]...> gatheredTermOf(std::index_sequence<I...>);
} // namespace detail

// The gathered blocks of a record type's shape.
template <class T, class Record>
using GatheredTermOf =
    decltype(detail::gatheredTermOf<T, Record>(std::make_index_sequence<Record::BLOCK_SIZES.size()>()));

// A term of plain least squares, evaluated by `term(values, residual,
// jacobians)`.
template <class Record, class T, class Term>
T evaluateResidualBlock(const StoredBlock<Record> &stored, const EvaluationInputs<T> &inputs, Term term) {
    GatheredTermOf<T, Record> gathered(stored.blocks, inputs.state, inputs.callback != nullptr);
    term(gathered.values.data(), gathered.residual, inputs.callback ? gathered.jacobians.data() : nullptr);
    const T cost = gathered.squaredNorm() / T(2);
    if (inputs.callback) {
        inputs.callback->beginResidualBlock(gathered.residual, Record::RESIDUALS, inputs.residualOffset);
        EndOfResidualBlock<T> end(*inputs.callback);
        gathered.deliver(*inputs.callback);
    }
    return cost;
}

// A term under the Huber loss of the noise parameters (none when the inputs
// ask for the plain cost).
template <class Record, class T>
T evaluateRobustResidualBlock(const StoredBlock<Record> &stored, const EvaluationInputs<T> &inputs) {
    constexpr int Rows = Record::RESIDUALS;
    GatheredTermOf<T, Record> gathered(stored.blocks, inputs.state, inputs.callback != nullptr);
    stored.record.template evaluate<T>(gathered.values.data(), gathered.residual,
                                       inputs.callback ? gathered.jacobians.data() : nullptr);
    const T s = gathered.squaredNorm();
    const T c = T(inputs.noise.slamNoiseFactor);
    const bool wantDerivatives = inputs.callback != nullptr;
    const RobustCost<T> cost = inputs.robust && c > 0 ? huberCost(s, c, wantDerivatives)
                                                      : trivialCost(s, wantDerivatives);
    if (inputs.plainCost != nullptr) *inputs.plainCost = trivialCost(s, false).cost;
    if (inputs.callback) {
        T scaled[Rows];
        for (int r = 0; r < Rows; ++r) scaled[r] = cost.residualScaling * gathered.residual[r];
        inputs.callback->beginResidualBlock(scaled, Rows, inputs.residualOffset);
        EndOfResidualBlock<T> end(*inputs.callback);
        gathered.deliverRobust(*inputs.callback, cost);
    }
    return cost.cost;
}

// The same with the record's own evaluate, under the loss when ROBUST_TERM
// says so.
template <class Record, class T>
T evaluateResidualBlock(const StoredBlock<Record> &stored, const EvaluationInputs<T> &inputs) {
    if constexpr (ROBUST_TERM<Record>)
        return evaluateRobustResidualBlock(stored, inputs);
    else
        return evaluateResidualBlock(stored, inputs, [&stored](const double *const *v, T *r, T *const *j) {
            stored.record.template evaluate<T>(v, r, j);
        });
}

// A linear prior W·(x - x0) on a record's one block, W given row by row:
// nothing reaches the callback when the block is held constant.
template <class Record, class T, class Weight>
T evaluateBlockPrior(const StoredBlock<Record> &stored, const double *mean, const Weight &rowMajorWeight,
                     const EvaluationInputs<T> &inputs) {
    constexpr int N = Record::RESIDUALS;
    static_assert(Record::BLOCK_SIZES.size() == 1 && Record::BLOCK_SIZES[0] == N, "one block, one row per value");
    const ParameterBlockSlot slot = gatherSlot(*stored.blocks[0], inputs.state);
    T weight[N * N];
    for (int i = 0; i < N * N; ++i) weight[i] = T(rowMajorWeight[i]);
    T residual[N];
    T jacobian[N * N];
    const bool deliver = inputs.callback && !slot.heldConstant;
    const T cost = evaluateLinearPrior<N, T>(slot.values, mean, weight, residual, deliver ? jacobian : nullptr) / T(2);
    if (deliver) {
        inputs.callback->beginResidualBlock(residual, N, inputs.residualOffset);
        EndOfResidualBlock<T> end(*inputs.callback);
        JacobianBlockWriter<T, N, N>{*inputs.callback}.write(slot, jacobian);
    }
    return cost;
}

} // namespace solver

#endif
