#include "solver/marginalisation/marginal_prior_evaluation.h"

#include "solver/terms/quaternion_helpers.h"
#include "util/base/error.h"

namespace solver {

namespace {

// δ of one block (at most 9 values) and, for an orientation, its 3×4
// Jacobian by the current coefficients.
int blockDelta(const ParameterBlockSlot &slot, const double *linearizationPoint, double *delta,
               Eigen::Matrix<double, 3, 4> *jacobian) {
    const BlockRecord &b = *slot.block;
    if (b.quaternion) {
        const Eigen::Vector4d x = Eigen::Map<const Eigen::Vector4d>(slot.values);
        const Eigen::Vector4d x0 = Eigen::Map<const Eigen::Vector4d>(linearizationPoint);
        Eigen::Map<Eigen::Vector3d> out(delta);
        out = rotationDifference<double>(x, x0, jacobian);
        return 3;
    }
    for (int i = 0; i < b.size; ++i) delta[i] = slot.values[i] - linearizationPoint[i];
    return b.size;
}

constexpr int MAX_BLOCK = 9;

// Where each block starts among the prior's tangent and ambient coordinates.
template <class T>
void layOutBlocks(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks,
                  MarginalPriorScratch<T> &work) {
    const std::size_t n = blocks.size();
    std::vector<int> &tangentStart = work.tangentStart, &ambientStart = work.ambientStart;
    tangentStart.assign(n + 1, 0);
    ambientStart.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        ORVANTA_ASSERT(blocks[k]->size <= MAX_BLOCK, 879);
        tangentStart[k + 1] = tangentStart[k] + blocks[k]->tangentSize;
        ambientStart[k + 1] = ambientStart[k] + blocks[k]->size;
    }
    ORVANTA_ASSERT(prior.matrix.cols() == tangentStart[n] && prior.vector.size() == tangentStart[n] &&
                       prior.linearizationPoint.size() == ambientStart[n],
                   880);
}

// Per block: its slot, δ, and for a variable orientation the Jacobian of δ
// by the step (only when a callback will want it).
template <class T>
void gatherDeltas(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks, const double *state,
                  bool wantJacobians, MarginalPriorScratch<T> &work) {
    const std::size_t n = blocks.size();
    std::vector<ParameterBlockSlot> &slots = work.slots;
    std::vector<double> &deltas = work.deltas;
    slots.resize(n);
    deltas.resize(std::size_t(work.tangentStart[n]));
    work.deltaJacobians.resize(n);
    work.stepJacobians.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        slots[k] = gatherSlot(*blocks[k], state);
        blockDelta(slots[k], prior.linearizationPoint.data() + work.ambientStart[k],
                   &deltas[std::size_t(work.tangentStart[k])],
                   blocks[k]->quaternion ? &work.deltaJacobians[k] : nullptr);
        // Once per evaluation rather than once per row.
        if (blocks[k]->quaternion && wantJacobians && !slots[k].heldConstant) {
            ORVANTA_ASSERT(blocks[k]->plusJacobian.rows() == 4 && blocks[k]->plusJacobian.cols() == 3, 879);
            work.stepJacobians[k].noalias() = work.deltaJacobians[k] * blocks[k]->plusJacobian;
        }
    }
}

// Row i of U as one Jacobian block per variable block.
template <class T>
void deliverRow(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks, Eigen::Index i,
                const MarginalPriorScratch<T> &work, Callback<T> &callback) {
    // Sizes and addresses read once: the callback could change any memory.
    const std::size_t n = blocks.size();
    const ParameterBlockSlot *slots = work.slots.data();
    const int *tangentStart = work.tangentStart.data();
    for (std::size_t k = 0; k < n; ++k) {
        if (slots[k].heldConstant) continue;
        const BlockRecord &b = *blocks[k];
        const int start = tangentStart[k];
        T row[MAX_BLOCK];
        if (b.quaternion) {
            const Eigen::RowVector3d segment = prior.matrix.block<1, 3>(i, start);
            const Eigen::RowVector3d g = segment * work.stepJacobians[k];
            for (int c = 0; c < 3; ++c) row[c] = T(g(c));
            callback.addJacobianBlock({row, 1, 3, b.tangentOffset});
        } else {
            for (int c = 0; c < b.size; ++c) row[c] = T(prior.matrix(i, start + c));
            callback.addJacobianBlock({row, 1, b.size, b.tangentOffset});
        }
    }
}

// Square-root form: one residual block per row of U·δ + r0.
template <class T>
T evaluateSquareRootForm(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks,
                         std::int32_t residualOffset, Callback<T> *callback, MarginalPriorScratch<T> &work) {
    const Eigen::Index m = prior.matrix.rows();
    // Column by column over the column-major matrix; each row still sums its
    // terms in column order.
    std::vector<T> &values = work.rowValues;
    values.resize(std::size_t(m));
    for (Eigen::Index i = 0; i < m; ++i) values[std::size_t(i)] = T(prior.vector(i));
    for (Eigen::Index c = 0; c < prior.matrix.cols(); ++c) {
        const T d = T(work.deltas[std::size_t(c)]);
        const double *column = prior.matrix.data() + c * m;
        for (Eigen::Index i = 0; i < m; ++i) values[std::size_t(i)] += T(column[i]) * d;
    }
    T cost = 0;
    for (Eigen::Index i = 0; i < m; ++i) {
        T value = values[std::size_t(i)];
        cost += value * value / T(2);
        if (!callback) continue;
        callback->beginResidualBlock(&value, 1, residualOffset + std::int32_t(i));
        struct End {
            Callback<T> &c;
            ~End() { c.endResidualBlock(); }
        } end{*callback};
        deliverRow(prior, blocks, i, work, *callback);
    }
    return cost;
}

// Information form (the adapter stores priors finalised, so this serves
// direct callers only). The gradient handed on is taken at the current
// point, b_k - Σ_j H_kj·δ_j, and a held-constant block, which has no tangent
// coordinates of its own, is left out of the blocks handed on.
template <class T>
T evaluateInformationForm(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks,
                          Callback<T> *callback, const MarginalPriorScratch<T> &work) {
    const std::vector<int> &tangentStart = work.tangentStart;
    const std::vector<double> &deltas = work.deltas;
    T cost = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const int nk = blocks[k]->tangentSize;
        const bool deliver = callback && !work.slots[k].heldConstant;
        T gradient[MAX_BLOCK];
        for (int c = 0; c < nk; ++c) {
            gradient[c] = T(prior.vector(tangentStart[k] + c));
            cost -= gradient[c] * T(deltas[std::size_t(tangentStart[k] + c)]);
        }
        for (std::size_t j = 0; j < blocks.size(); ++j) {
            const int nj = blocks[j]->tangentSize;
            T hessian[MAX_BLOCK * MAX_BLOCK];
            for (int r = 0; r < nk; ++r) {
                T sum = 0;
                for (int c = 0; c < nj; ++c) {
                    hessian[r * nj + c] = T(prior.matrix(tangentStart[k] + r, tangentStart[j] + c));
                    sum += hessian[r * nj + c] * T(deltas[std::size_t(tangentStart[j] + c)]);
                }
                cost += T(deltas[std::size_t(tangentStart[k] + r)]) * sum / T(2);
                gradient[r] -= sum;
            }
            if (deliver && !work.slots[j].heldConstant) {
                callback->addHessianBlock(blocks[k]->tangentOffset, blocks[j]->tangentOffset, hessian, nk, nj);
            }
        }
        if (deliver) callback->addGradientBlock(blocks[k]->tangentOffset, gradient, nk);
    }
    return cost;
}

} // namespace

template <class T>
T evaluateMarginalPrior(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks,
                        std::int32_t residualOffset, const double *state, Callback<T> *callback,
                        MarginalPriorScratch<T> *scratch) {
    ORVANTA_ASSERT(prior.form == 0 || prior.form == 1, 878);
    MarginalPriorScratch<T> local;
    MarginalPriorScratch<T> &work = scratch ? *scratch : local;
    layOutBlocks(prior, blocks, work);
    gatherDeltas(prior, blocks, state, callback != nullptr, work);
    if (prior.form == 1) return evaluateSquareRootForm(prior, blocks, residualOffset, callback, work);
    return evaluateInformationForm(prior, blocks, callback, work);
}

template float evaluateMarginalPrior<float>(const MarginalPrior &, const std::vector<const BlockRecord *> &,
                                            std::int32_t, const double *, Callback<float> *,
                                            MarginalPriorScratch<float> *);
template double evaluateMarginalPrior<double>(const MarginalPrior &, const std::vector<const BlockRecord *> &,
                                              std::int32_t, const double *, Callback<double> *,
                                              MarginalPriorScratch<double> *);

} // namespace solver
