#ifndef ORVANTA_SOLVER_OWN_NESTED_BLOCK_STORE_H
#define ORVANTA_SOLVER_OWN_NESTED_BLOCK_STORE_H

// The block-diagonal part of the Schur normal equations: one square Hessian
// block per variable, keyed by its first row, plus one dense block for a
// contiguous group of eliminated variables that are coupled among
// themselves. Map points (at most 3 rows) keep their blocks inline.

#include "util/base/error.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace solver {

template <class T>
using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
template <class T>
using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;
template <class T>
using SmallBlock = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 3>;

// Internal-error codes of the store's caller checks.
constexpr int BLOCK_SHAPE_MISMATCH = 1404;
constexpr int ELIMINATED_COUPLING_OUTSIDE_GROUP = 1405;
constexpr int BLOCK_OUTSIDE_SYSTEM = 1408;

// Accumulates square blocks under integer keys; slots are reused after a
// clear so that steady-state filing allocates nothing.
template <class M>
class BlockStore {
public:
    using Scalar = typename M::Scalar;

    template <class Source>
    void add(int key, const Eigen::MatrixBase<Source> &m) {
        // Keys are state offsets: a dense table beats a hash map that frees
        // its nodes on every clear.
        ORVANTA_ASSERT(key >= 0, BLOCK_OUTSIDE_SYSTEM);
        if (std::size_t(key) >= keyIndex.size()) keyIndex.resize(std::size_t(key) + 1, {-1, -1});
        int slot = keyIndex[key].second;
        if (slot < 0) {
            // A block store holds square diagonal blocks only.
            ORVANTA_ASSERT(m.rows() == m.cols(), BLOCK_SHAPE_MISMATCH);
            keyOrder.push_back(key);
            slot = int(liveCount);
            liveCount += 1;
            if (std::int64_t(blockPool.size()) < liveCount) blockPool.emplace_back();
            // Zero times m, so a non-finite entry leaves NaN as the sum would.
            blockPool[slot].resize(m.rows(), m.cols());
            blockPool[slot] = m.template cast<Scalar>() * Scalar(0);
            keyIndex[key] = {int(m.rows()), slot};
        } else {
            // Adding another shape would write outside the block.
            ORVANTA_ASSERT(m.rows() == blockPool[slot].rows() && m.cols() == blockPool[slot].cols(),
                           BLOCK_SHAPE_MISMATCH);
        }
        blockPool[slot] += m.template cast<Scalar>();
    }

    template <class F>
    bool forEach(F &&f) const {
        for (int key : keyOrder) {
            if (!f(key, blockPool[keyIndex[key].second])) return false;
        }
        return true;
    }

    void clear() {
        for (int key : keyOrder) keyIndex[key] = {-1, -1};
        liveCount = 0;
        keyOrder.clear();
    }

    std::int64_t size() const { return liveCount; }
    // Slot of a live key, -1 when absent.
    int slotOf(int key) const { return key >= 0 && std::size_t(key) < keyIndex.size() ? keyIndex[key].second : -1; }

private:
    std::int64_t liveCount = 0;
    // Per key: (rows at creation, slot), (-1, -1) when absent.
    std::vector<std::pair<std::int32_t, std::int32_t>> keyIndex;
    std::vector<std::int32_t> keyOrder;
    std::vector<M> blockPool;
};

template <class T>
class NestedBlockStore {
public:
    // Damped LDLT of one block at a time, shared by every callback of a walk.
    class Solver {
    public:
        // Multiplies the diagonal of a copy by (1 + lambda) and factorises it;
        // singular and indefinite blocks are accepted (see solve).
        bool factorize(const MatrixX<T> &block, T lambda);
        // The pivoting LDLT solve; a pivot of magnitude not above the smallest
        // normal value of T contributes nothing. Valid until the next solve or
        // factorisation on the same path.
        template <class Rhs>
        const MatrixX<T> &solve(const Eigen::MatrixBase<Rhs> &rhs) {
            MatrixX<T> &result = useSmall ? smallResult : largeResult;
            result.resize(rhs.rows(), rhs.cols());
            solveInto(rhs, result);
            return result;
        }
        // The same solve into a caller's matrix of the rhs's shape.
        template <class Rhs, class Out>
        void solveInto(const Eigen::MatrixBase<Rhs> &rhs, Out &out) {
            if (!useSmall && useBand) {
                out = rhs;
                bandSolveInPlace(out);
                return;
            }
            // Column by column: a many-column triangular solve would allocate
            // its blocking workspace on every call.
            for (Eigen::Index j = 0; j < rhs.cols(); ++j) {
                if (useSmall)
                    out.col(j) = smallLdlt.solve(rhs.col(j));
                else
                    out.col(j) = largeLdlt.solve(rhs.col(j));
            }
        }

        // Takes up again the last factorisation of a block of more than 3
        // rows, for a caller that knows that block and its damping have not
        // changed since.
        void resumeLargeFactorization() { useSmall = false; }
        // The same solve for every column of a p x w matrix in place, w at
        // most SOLVE_BATCH_COLUMNS: one pass of blocked substitutions over
        // all columns instead of one triangular solve per column, with
        // panels small enough that the products' workspace stays on the
        // stack.
        static constexpr int SOLVE_BATCH_COLUMNS = 16;
        void solveColumnsInPlace(Eigen::Map<MatrixX<T>> columns);

        // Whether the last block of more than 3 rows was factorised within
        // its band (see factorize).
        bool banded() const { return useBand; }
        // Off: every large block takes the pivoting LDLT (the reference the
        // band is measured against).
        void allowBand(bool allowed) { bandAllowed = allowed; }

    private:
        bool factorizeBand(const MatrixX<T> &damped);
        // L⁻ᵀ D⁻¹ L⁻¹ of the band factors on every column of x, on a
        // row-major copy so that each step updates all columns at once along
        // contiguous memory (per-column substitutions of at most w terms
        // vectorise poorly).
        template <class X>
        void bandSolveInPlace(X &x) {
            const int n = int(bandFactor.cols());
            const int w = bandWidth;
            const int cols = int(x.cols());
            const int stride = w + 1;
            const T *f = bandFactor.data();
            if (bandRows.size() < std::size_t(n) * std::size_t(cols)) bandRows.resize(std::size_t(n) * cols);
            T *s = bandRows.data();
            for (int i = 0; i < n; ++i) {
                for (int c = 0; c < cols; ++c) s[i * cols + c] = x(i, c);
            }
            for (int j = 0; j < n; ++j) {
                const T *l = f + j * stride;
                const T *sj = s + j * cols;
                const int m = std::min(w, n - 1 - j);
                for (int r = 1; r <= m; ++r) {
                    T *si = s + (j + r) * cols;
                    for (int c = 0; c < cols; ++c) si[c] -= l[r] * sj[c];
                }
            }
            for (int j = 0; j < n; ++j) {
                const T d = f[j * stride];
                for (int c = 0; c < cols; ++c) s[j * cols + c] /= d;
            }
            for (int j = n - 1; j >= 0; --j) {
                const T *l = f + j * stride;
                T *sj = s + j * cols;
                const int m = std::min(w, n - 1 - j);
                for (int r = 1; r <= m; ++r) {
                    const T *si = s + (j + r) * cols;
                    for (int c = 0; c < cols; ++c) sj[c] -= l[r] * si[c];
                }
            }
            for (int i = 0; i < n; ++i) {
                for (int c = 0; c < cols; ++c) x(i, c) = s[i * cols + c];
            }
        }

        bool useSmall = false;
        bool useBand = false;
        bool bandAllowed = true;
        int bandWidth = 0;
        // Column j: D(j) in row 0, then L(j + r, j) in row r, r = 1..bandWidth.
        MatrixX<T> bandFactor;
        std::vector<T> bandRows;
        SmallBlock<T> smallDamped;
        MatrixX<T> smallResult;
        Eigen::LDLT<SmallBlock<T>, Eigen::Lower> smallLdlt;
        MatrixX<T> largeDamped;
        MatrixX<T> largeResult;
        Eigen::LDLT<MatrixX<T>, Eigen::Lower> largeLdlt;
    };

    // Files one Hessian block (of either precision): inside the nested range
    // into the dense block at (row, col) relative to its start, else as the
    // diagonal block of the variable at `row`.
    template <class Source>
    void add(int row, int col, const Eigen::MatrixBase<Source> &m) {
        const int n = int(denseBlock.rows());
        if (n > 0 && denseStart <= row && row < denseStart + n) {
            const int r = row - denseStart, c = col - denseStart;
            // The whole block must lie inside the nested range.
            ORVANTA_ASSERT(c >= 0 && r + m.rows() <= n && c + m.cols() <= n, ELIMINATED_COUPLING_OUTSIDE_GROUP);
            denseBlock.block(r, c, m.rows(), m.cols()) += m.template cast<T>();
            return;
        }
        // Outside the nested range only diagonal blocks are filed.
        ORVANTA_ASSERT(row == col, ELIMINATED_COUPLING_OUTSIDE_GROUP);
        if (m.rows() > 3)
            largeBlocks.add(row, m);
        else
            smallBlocks.add(row, m);
    }

    // Calls f(key, block, solver) for the small blocks, then the large ones,
    // each in first-addition order, then the nested block under its start;
    // stops at the first false.
    template <class F>
    bool forEachBlock(F &&f) {
        const bool small = smallBlocks.forEach([&](int key, const SmallBlock<T> &block) {
            // One reused buffer: callers take a dynamic matrix.
            smallCopy = block;
            return bool(f(key, static_cast<const MatrixX<T> &>(smallCopy), blockSolver));
        });
        if (!small) return false;
        const bool large =
            largeBlocks.forEach([&](int key, const MatrixX<T> &block) { return bool(f(key, block, blockSolver)); });
        if (!large) return false;
        if (denseBlock.rows() > 0 && !f(denseStart, static_cast<const MatrixX<T> &>(denseBlock), blockSolver))
            return false;
        return true;
    }

    // Reads the blocks without a solver, in the walk's order.
    template <class F>
    void forEachStoredBlock(F &&f) const {
        smallBlocks.forEach([&](int key, const SmallBlock<T> &block) {
            f(key, block);
            return true;
        });
        largeBlocks.forEach([&](int key, const MatrixX<T> &block) {
            f(key, block);
            return true;
        });
        if (denseBlock.rows() > 0) f(denseStart, denseBlock);
    }

    void clear() {
        smallBlocks.clear();
        largeBlocks.clear();
        denseBlock.setZero();
    }

    // Sets the nested range [start, start + n) (n = 0: none) and clears.
    void configure(int start, int n) {
        if (n > 0) {
            denseStart = start;
            if (denseBlock.rows() != n) denseBlock.resize(n, n);
        } else {
            denseStart = 0;
            denseBlock.resize(0, 0);
        }
        clear();
    }

    int nestedStart() const { return denseStart; }
    int nestedSize() const { return int(denseBlock.rows()); }
    const MatrixX<T> &nestedBlock() const { return denseBlock; }
    const BlockStore<SmallBlock<T>> &small() const { return smallBlocks; }
    const BlockStore<MatrixX<T>> &large() const { return largeBlocks; }

private:
    int denseStart = 0;
    MatrixX<T> denseBlock;
    BlockStore<SmallBlock<T>> smallBlocks;
    BlockStore<MatrixX<T>> largeBlocks;
    Solver blockSolver;
    MatrixX<T> smallCopy;
};

extern template class NestedBlockStore<float>;
extern template class NestedBlockStore<double>;

} // namespace solver

#endif
