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
        useBand = bandAllowed && factorizeBand(largeDamped);
        if (!useBand) largeLdlt.compute(largeDamped);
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
bool NestedBlockStore<T>::Solver::factorizeBand(const MatrixX<T> &a) {
    // The speed-and-bias group is block-tridiagonal (each inertial factor
    // joins two consecutive key frames): within its band an LDLT costs n·w²
    // instead of n³/3. The band is read off the lower triangle, so any
    // coupling outside it widens the band rather than being dropped.
    constexpr int SMALLEST_BANDED = 32;
    const int n = int(a.rows());
    if (n < SMALLEST_BANDED) return false;
    int width = 0;
    for (int j = 0; j < n; ++j) {
        int last = n - 1;
        while (last > j + width && a(last, j) == T(0)) --last;
        width = std::max(width, last - j);
        if (4 * (width + 1) > n) return false;
    }
    bandWidth = width;
    const int stride = width + 1;
    bandFactor.resize(stride, n);
    T *f = bandFactor.data();
    for (int j = 0; j < n; ++j) {
        for (int r = 0; r <= std::min(width, n - 1 - j); ++r) f[j * stride + r] = a(j + r, j);
    }
    // Right-looking, without pivoting: a pivot that is not clearly positive
    // (an empty row, an indefinite or nearly singular block) goes to the
    // pivoting LDLT, which handles those.
    const T relativeFloor = T(n) * std::numeric_limits<T>::epsilon();
    for (int j = 0; j < n; ++j) {
        T *column = f + j * stride;
        const T d = column[0];
        if (!(d > relativeFloor * std::abs(a(j, j)))) return false;
        const int m = std::min(width, n - 1 - j);
        for (int i = 1; i <= m; ++i) {
            const T t = column[i] / d;
            T *target = f + (j + i) * stride - i;
            for (int r = i; r <= m; ++r) target[r] -= column[r] * t;
        }
        for (int i = 1; i <= m; ++i) column[i] /= d;
    }
    return true;
}

template <class T>
void NestedBlockStore<T>::Solver::solveColumnsInPlace(Eigen::Map<MatrixX<T>> x) {
    ORVANTA_ASSERT(x.cols() <= SOLVE_BATCH_COLUMNS, BLOCK_SHAPE_MISMATCH);
    if (useSmall) {
        for (Eigen::Index j = 0; j < x.cols(); ++j) x.col(j) = smallLdlt.solve(x.col(j));
        return;
    }
    if (useBand) {
        ORVANTA_ASSERT(x.rows() == bandFactor.cols(), BLOCK_SHAPE_MISMATCH);
        bandSolveInPlace(x);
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
