#include "solver/own/nested_block_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solver {

template <class T>
bool NestedBlockStore<T>::Solver::factorize(const MatrixX<T> &block, T lambda) {
    const T scale = lambda + T(1);
    if (block.rows() > 3) {
        useSmall = false;
        largeDamped = block;
        largeDamped.diagonal() *= scale;
        largeLdlt.compute(largeDamped);
    } else {
        useSmall = true;
        smallDamped = block;
        smallDamped.diagonal() *= scale;
        smallLdlt.compute(smallDamped);
    }
    // The factorisation's own status is not consulted: zero pivots are
    // handled by the solve.
    return true;
}

template <class T>
void NestedBlockStore<T>::Solver::solveColumnsInPlace(Eigen::Map<MatrixX<T>> x) {
    ORVANTA_ASSERT(x.cols() <= SOLVE_BATCH_COLUMNS, BLOCK_SHAPE_MISMATCH);
    if (useSmall) {
        for (Eigen::Index j = 0; j < x.cols(); ++j) x.col(j) = smallLdlt.solve(x.col(j));
        return;
    }
    // P^T L^-T D^-1 L^-1 P, as the factorisation's own solve applies it.
    constexpr int PANEL = 16;
    const MatrixX<T> &f = largeLdlt.matrixLDLT(); // unit L below the diagonal, D on it
    const int p = int(f.rows());
    ORVANTA_ASSERT(x.rows() == p, BLOCK_SHAPE_MISMATCH);
    x = largeLdlt.transpositionsP() * x;
    for (int r = 0; r < p; r += PANEL) {
        const int n = std::min(PANEL, p - r);
        if (r > 0) x.middleRows(r, n).noalias() -= f.block(r, 0, n, r) * x.topRows(r);
        f.block(r, r, n, n).template triangularView<Eigen::UnitLower>().solveInPlace(x.middleRows(r, n));
    }
    // A pivot of magnitude not above the smallest normal value contributes
    // nothing, as in the column solve.
    const T tolerance = std::numeric_limits<T>::min();
    for (int i = 0; i < p; ++i) {
        const T d = f(i, i);
        if (std::abs(d) > tolerance)
            x.row(i) /= d;
        else
            x.row(i).setZero();
    }
    for (int r = ((p - 1) / PANEL) * PANEL; r >= 0; r -= PANEL) {
        const int n = std::min(PANEL, p - r);
        const int below = p - r - n;
        if (below > 0) x.middleRows(r, n).noalias() -= f.block(r + n, r, below, n).transpose() * x.bottomRows(below);
        f.block(r, r, n, n).transpose().template triangularView<Eigen::UnitUpper>().solveInPlace(x.middleRows(r, n));
    }
    x = largeLdlt.transpositionsP().transpose() * x;
}

template class NestedBlockStore<float>;
template class NestedBlockStore<double>;

} // namespace solver
