#ifndef ORVANTA_SOLVER_TERMS_JACOBIAN_BLOCK_WRITER_H
#define ORVANTA_SOLVER_TERMS_JACOBIAN_BLOCK_WRITER_H

// The last step between a term's Jacobian over stored coefficients and the
// callback: skips held-constant blocks, projects orientation blocks onto
// their tangent space and, for robust terms, applies the loss correction.

#include "solver/records/block_record.h"
#include "solver/records/optimization_problem.h"
#include "solver/terms/robust_cost.h"

namespace solver {

// Writes the projection K = J·P of a Rows × D block into `out` (Rows × m,
// row-major) and returns m. In single precision P's entries are rounded first.
template <class T, int Rows, int D>
int projectOnTangent(const BlockRecord &record, const T *jacobian, T *out) {
    const auto &p = record.plusJacobian;
    const int m = int(p.cols());
    if (D == 4 && m == 3 && p.rows() == 4) {
        // The orientation case, with sizes known to the compiler.
        T plus[12];
        for (int i = 0; i < 12; ++i) plus[i] = T(p.data()[i]);
        for (int r = 0; r < Rows; ++r) {
            for (int i = 0; i < 3; ++i) {
                T sum = 0;
                for (int k = 0; k < 4; ++k) sum += jacobian[r * D + k] * plus[k + 4 * i];
                out[r * 3 + i] = sum;
            }
        }
        return 3;
    }
    for (int r = 0; r < Rows; ++r) {
        for (int i = 0; i < m; ++i) {
            T sum = 0;
            for (int k = 0; k < D; ++k) sum += jacobian[r * D + k] * T(p(k, i));
            out[r * m + i] = sum;
        }
    }
    return m;
}

template <class T, int Rows, int D>
struct JacobianBlockWriter {
    Callback<T> &callback;

    void write(const ParameterBlockSlot &slot, const T *jacobian) const {
        if (slot.heldConstant) return;
        if (slot.block->quaternion) {
            T projected[Rows * 4];
            const int m = projectOnTangent<T, Rows, D>(*slot.block, jacobian, projected);
            callback.addJacobianBlock({projected, Rows, m, slot.block->tangentOffset});
        } else {
            callback.addJacobianBlock({jacobian, Rows, D, slot.block->tangentOffset});
        }
    }
};

template <class T, int Rows, int D>
struct RobustJacobianBlockWriter {
    Callback<T> &callback;
    const RobustCost<T> &cost;
    const T *residual; // unscaled

    // Corrects `jacobian` in place when no projection is needed.
    void write(const ParameterBlockSlot &slot, T *jacobian) const {
        if (slot.heldConstant) return;
        if (slot.block->quaternion) {
            T projected[Rows * 4];
            const int m = projectOnTangent<T, Rows, D>(*slot.block, jacobian, projected);
            cost.template correctJacobian<Rows>(projected, m, residual);
            callback.addJacobianBlock({projected, Rows, m, slot.block->tangentOffset});
        } else {
            cost.template correctJacobian<Rows>(jacobian, D, residual);
            callback.addJacobianBlock({jacobian, Rows, D, slot.block->tangentOffset});
        }
    }
};

} // namespace solver

#endif
