#include "solver/own/schur_system.h"
#include "solver/own/small_block_product.h"

#include <algorithm>

namespace solver {

namespace {
constexpr int FOLD_SLICE_ROWS = 32;

// Subtracts the lower triangle of leftᵀ·right (P rows by c columns, left
// stored row after row) from the Schur matrix at the fold columns. The fold
// columns come in runs of consecutive indices (a key frame's pose), along
// which the target is contiguous, so the sums vectorise; each is summed in
// the order of the rows, as a dot product would.
template <class T, int P>
void subtractPointFold(const T *leftRows, const T *right, int c, const std::vector<int> &columns,
                       const std::vector<int> &runEnds, MatrixX<T> &schur) {
    for (int b = 0; b < c; ++b) {
        const T *r = right + b * P;
        T *target = &schur(0, columns[std::size_t(b)]);
        int a = b;
        for (int end : runEnds) {
            if (end <= a) continue;
            // out[a] is the target row of fold column a along this run.
            T *out = target + (columns[std::size_t(a)] - a);
            for (; a < end; ++a) {
                T sum = leftRows[a] * r[0];
                if (P > 1) sum += leftRows[c + a] * r[1];
                if (P > 2) sum += leftRows[2 * c + a] * r[2];
                out[a] -= sum;
            }
        }
    }
}
} // namespace

template <class T>
template <class U>
bool SchurSystem<T>::reduce(const VectorX<U> &rhs) {
    ORVANTA_ASSERT(rhs.size() == size, SCHUR_VECTOR_LENGTH_MISMATCH);
    schurMatrix.resize(keptSize, keptSize);
    schurMatrix.template triangularView<Eigen::Lower>() = keptMatrix;
    schurMatrix.template triangularView<Eigen::StrictlyUpper>() = keptMatrix.transpose();
    keptVector = rhs.head(keptSize).template cast<T>();
    eliminatedVector = rhs.tail(size - keptSize).template cast<T>();
    return marginalize(T(damping));
}

template <class T>
bool SchurSystem<T>::marginalize(T lambda) {
    const int K = keptSize;
    // Neither needs clearing: each block writes its rows of eliminatedWork
    // and its fold columns of solvedCoupling before anything reads them.
    foldColumnList.clear();
    foldColumnEnds.clear();
    indexCouplingWrites();
    const bool walked = store.forEachBlock([&](int key, const MatrixX<T> &block, auto &solver) {
        if (key < K) {
            placeKeptBlock(key, block, lambda);
            return true;
        }
        return foldEliminatedBlock(key - K, block, solver, lambda);
    });
    if (!walked) return false;
    // Map points fold into the lower triangle only; the upper one mirrors it.
    schurMatrix.template triangularView<Eigen::StrictlyUpper>() = schurMatrix.transpose();
    eliminatedWork = eliminatedVector;
    return true;
}

template <class T>
void SchurSystem<T>::placeKeptBlock(int key, const MatrixX<T> &block, T lambda) {
    const int p = int(block.rows());
    dampedBlock = block;
    dampedBlock.diagonal() *= lambda + T(1);
    // S is zero on diagonal blocks, so adding equals placing; it keeps the
    // fold of eliminated blocks walked earlier.
    schurMatrix.block(key, key, p, p) += dampedBlock;
}

template <class T>
bool SchurSystem<T>::foldEliminatedBlock(int i, const MatrixX<T> &block, BlockSolver &solver, T lambda) {
    const int p = int(block.rows());
    if (!solver.factorize(block, lambda)) return false;
    // Only the kept columns this block couples with are solved and folded
    // (a map point sees few key frames); the other columns of (D_e⁻¹E)
    // would be zero, as the solve of a zero column gives, and are never
    // read.
    findFoldColumns(i, p);
    // Kept for the back-substitution, which walks the blocks in this order.
    foldColumnList.insert(foldColumnList.end(), foldColumns.begin(), foldColumns.end());
    foldColumnEnds.push_back(int(foldColumnList.size()));
    solveCoupling(i, p, solver);
    eliminatedWork.segment(i, p) = solver.solve(eliminatedVector.segment(i, p));
    const int c = int(foldColumns.size());
    if (c == 0) return true;
    if (c == keptSize) {
        foldEveryKeptColumn(i, p);
    } else {
        foldSelectedKeptColumns(i, p);
    }
    return true;
}

template <class T>
void SchurSystem<T>::indexCouplingWrites() {
    const int eliminated = size - keptSize;
    couplingWriteStarts.assign(std::size_t(eliminated) + 1, 0);
    for (const CouplingWrite &w : couplingWrites) ++couplingWriteStarts[std::size_t(w.row) + 1];
    for (int r = 0; r < eliminated; ++r) couplingWriteStarts[std::size_t(r) + 1] += couplingWriteStarts[std::size_t(r)];
    sortedCouplingWrites.resize(couplingWrites.size());
    couplingWriteFill.assign(couplingWriteStarts.begin(), couplingWriteStarts.end() - 1);
    for (const CouplingWrite &w : couplingWrites) {
        sortedCouplingWrites[std::size_t(couplingWriteFill[std::size_t(w.row)]++)] = w;
    }
}

template <class T>
void SchurSystem<T>::findFoldColumns(int i, int p) {
    // Only columns some write reached can be non-zero; of those, the ones a
    // write left all zeros in these rows do not couple, as a scan of every
    // kept column would find.
    foldColumns.clear();
    for (int k = couplingWriteStarts[std::size_t(i)]; k < couplingWriteStarts[std::size_t(i + p)]; ++k) {
        const CouplingWrite &w = sortedCouplingWrites[std::size_t(k)];
        for (int j = w.col; j < w.col + w.cols; ++j) foldColumns.push_back(j);
    }
    std::sort(foldColumns.begin(), foldColumns.end());
    foldColumns.erase(std::unique(foldColumns.begin(), foldColumns.end()), foldColumns.end());
    foldColumns.erase(std::remove_if(foldColumns.begin(), foldColumns.end(),
                                     [&](int j) { return (coupling.col(j).segment(i, p).array() == T(0)).all(); }),
                      foldColumns.end());
}

template <class T>
void SchurSystem<T>::solveCoupling(int i, int p, BlockSolver &solver) {
    if (p <= 3 && int(foldColumns.size()) > p) {
        // A map point: its block's (pseudo-)inverse once, then products;
        // the LDLT solve is linear, so this is the same map.
        smallInverse.resize(p, p);
        solver.solveInto(SmallBlock<T>::Identity(p, p), smallInverse);
        for (int j : foldColumns) multiplySmallBlock(smallInverse.data(), p, &coupling(i, j), &solvedCoupling(i, j));
    } else {
        // A large block (or a small one with few columns): the columns in
        // batches, gathered into one buffer that only grows.
        constexpr int W = BlockSolver::SOLVE_BATCH_COLUMNS;
        const int c = int(foldColumns.size());
        if (solveBuffer.size() < std::size_t(p * W)) solveBuffer.resize(std::size_t(p * W));
        for (int first = 0; first < c; first += W) {
            const int w = std::min(W, c - first);
            Eigen::Map<MatrixX<T>> batch(solveBuffer.data(), p, w);
            for (int k = 0; k < w; ++k) batch.col(k) = coupling.col(foldColumns[first + k]).segment(i, p);
            solver.solveColumnsInPlace(batch);
            for (int k = 0; k < w; ++k) solvedCoupling.col(foldColumns[first + k]).segment(i, p) = batch.col(k);
        }
    }
}

template <class T>
void SchurSystem<T>::foldEveryKeptColumn(int i, int p) {
    // In slices of rows, so that the product's blocking workspace fits on
    // the stack instead of the heap. Only the lower triangle: marginalize
    // mirrors it into the upper one.
    for (int r = 0; r < p; r += FOLD_SLICE_ROWS) {
        const int n = std::min(FOLD_SLICE_ROWS, p - r);
        schurMatrix.template triangularView<Eigen::Lower>() -=
            coupling.middleRows(i + r, n).transpose() * solvedCoupling.middleRows(i + r, n);
    }
    keptVector.noalias() -= coupling.middleRows(i, p).transpose() * eliminatedWork.segment(i, p);
}

template <class T>
void SchurSystem<T>::foldSelectedKeptColumns(int i, int p) {
    const int c = int(foldColumns.size());
    // Work matrices in one buffer that only grows: c changes from block to
    // block, and a resized matrix would reallocate each time.
    const std::size_t need = std::size_t(2 * p * c + c * c);
    if (foldBuffer.size() < need) foldBuffer.resize(need);
    Eigen::Map<MatrixX<T>> left(foldBuffer.data(), p, c), right(foldBuffer.data() + p * c, p, c),
        product(foldBuffer.data() + 2 * p * c, c, c);
    for (int k = 0; k < c; ++k) {
        left.col(k) = coupling.col(foldColumns[k]).segment(i, p);
        right.col(k) = solvedCoupling.col(foldColumns[k]).segment(i, p);
    }
    if (p <= 3) {
        // A map point, the common case: each coefficient of the product is
        // a sum of at most three terms, subtracted where it belongs; Eigen's
        // lazy product of dynamic shapes spent most of the solve here. The
        // columns ascend, so a >= b is the lower triangle, which is all that
        // marginalize keeps.
        foldRuns.clear();
        for (int k = 1; k <= c; ++k) {
            if (k == c || foldColumns[std::size_t(k)] != foldColumns[std::size_t(k - 1)] + 1) foldRuns.push_back(k);
        }
        if (foldRowBuffer.size() < std::size_t(p * c)) foldRowBuffer.resize(std::size_t(p * c));
        for (int k = 0; k < c; ++k) {
            for (int t = 0; t < p; ++t) foldRowBuffer[std::size_t(t * c + k)] = left(t, k);
        }
        const T *rows = foldRowBuffer.data();
        if (p == 3)
            subtractPointFold<T, 3>(rows, right.data(), c, foldColumns, foldRuns, schurMatrix);
        else if (p == 2)
            subtractPointFold<T, 2>(rows, right.data(), c, foldColumns, foldRuns, schurMatrix);
        else
            subtractPointFold<T, 1>(rows, right.data(), c, foldColumns, foldRuns, schurMatrix);
    } else {
        // A large block (the nested group): the blocked product, in slices
        // of rows as in foldEveryKeptColumn so that its workspace stays on
        // the stack.
        product.setZero();
        for (int r = 0; r < p; r += FOLD_SLICE_ROWS) {
            const int n = std::min(FOLD_SLICE_ROWS, p - r);
            product.noalias() += left.middleRows(r, n).transpose() * right.middleRows(r, n);
        }
        for (int b = 0; b < c; ++b) {
            for (int a = 0; a < c; ++a) schurMatrix(foldColumns[a], foldColumns[b]) -= product(a, b);
        }
    }
    for (int b = 0; b < c; ++b) keptVector[foldColumns[b]] -= left.col(b).dot(eliminatedWork.segment(i, p));
}

template <class T>
bool SchurSystem<T>::backsubstitute(T lambda) {
    const int K = keptSize;
    // E times the kept solution, block by block over the columns each block
    // couples with (as marginalize found them): E is mostly zeros.
    std::size_t eliminated = 0;
    // The nested block comes last in the walk, so without other large blocks
    // the solver still holds its factors from marginalize (same damping).
    const bool nestedFactorsKept = store.nestedSize() > 3 && store.large().size() == 0;
    const bool walked = store.forEachBlock([&](int key, const MatrixX<T> &block, auto &solver) {
        if (key < K) return true;
        if (nestedFactorsKept && &block == &store.nestedBlock()) {
            solver.resumeLargeFactorization();
        } else if (!solver.factorize(block, lambda)) {
            return false;
        }
        const int i = key - K;
        const int p = int(block.rows());
        // Only after the marginalize of the same system.
        ORVANTA_ASSERT(eliminated < foldColumnEnds.size(), SCHUR_SIZES_INVALID);
        const int begin = eliminated == 0 ? 0 : foldColumnEnds[eliminated - 1];
        const int end = foldColumnEnds[eliminated++];
        for (int k = begin; k < end; ++k) {
            const int j = foldColumnList[std::size_t(k)];
            eliminatedWork.segment(i, p) -= coupling.col(j).segment(i, p) * keptVector[j];
        }
        eliminatedWork.segment(i, p) = solver.solve(eliminatedWork.segment(i, p));
        return true;
    });
    if (!walked) return false;
    eliminatedVector = eliminatedWork;
    return true;
}

template <class T>
template <class U, class V>
bool SchurSystem<T>::marginalizeRange(const VectorX<U> &rhs, int a, int c, MatrixX<V> &out, VectorX<V> &outRhs) {
    ORVANTA_ASSERT(a >= 0 && c >= 0, SCHUR_SIZES_INVALID);
    const int K = keptSize;
    const int g = K - a - c;
    if (!reduce(rhs)) return false;
    if (g < 1) {
        out = schurMatrix.template cast<V>();
        outRhs = keptVector.template cast<V>();
        return true;
    }
    const int t = a + c;
    trailingLdlt.compute(schurMatrix.block(t, t, g, g));
    if (trailingLdlt.info() != Eigen::Success) return false;
    if (trailingLdlt.vectorD().minCoeff() < T(0)) return false;
    const auto cross = schurMatrix.block(t, a, g, c);
    trailingSolvedCoupling = trailingLdlt.solve(cross);
    rangeMatrix = schurMatrix.block(a, a, c, c);
    rangeMatrix.noalias() -= cross.transpose() * trailingSolvedCoupling;
    out = rangeMatrix.template cast<V>();
    trailingSolvedVector = trailingLdlt.solve(keptVector.segment(t, g));
    rangeVector = keptVector.segment(a, c);
    rangeVector.noalias() -= cross.transpose() * trailingSolvedVector;
    outRhs = rangeVector.template cast<V>();
    return true;
}

template bool SchurSystem<float>::reduce<float>(const VectorX<float> &);
template bool SchurSystem<float>::reduce<double>(const VectorX<double> &);
template bool SchurSystem<double>::reduce<float>(const VectorX<float> &);
template bool SchurSystem<double>::reduce<double>(const VectorX<double> &);
template bool SchurSystem<float>::marginalize(float);
template bool SchurSystem<double>::marginalize(double);
template bool SchurSystem<float>::backsubstitute(float);
template bool SchurSystem<double>::backsubstitute(double);
#define ORVANTA_SCHUR_RANGE(T, U, V)                                                                                   \
    template bool SchurSystem<T>::marginalizeRange<U, V>(const VectorX<U> &, int, int, MatrixX<V> &, VectorX<V> &);
ORVANTA_SCHUR_RANGE(float, float, double)
ORVANTA_SCHUR_RANGE(float, double, double)
ORVANTA_SCHUR_RANGE(float, float, float)
ORVANTA_SCHUR_RANGE(double, float, double)
ORVANTA_SCHUR_RANGE(double, double, double)
ORVANTA_SCHUR_RANGE(double, float, float)
#undef ORVANTA_SCHUR_RANGE

} // namespace solver
