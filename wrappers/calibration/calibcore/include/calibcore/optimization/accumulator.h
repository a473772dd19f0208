#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_ACCUMULATOR_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_ACCUMULATOR_H

// Block-sparse normal equations of the calibration problems: the residual
// terms add small dense Hessian blocks and gradient segments at the offsets
// of the parameters they touch; once per step the blocks are assembled into
// one sparse matrix, which is then solved for every damping value tried.
//
// Only the lower triangle of the assembled matrix is read by the solve, so
// couplings between two parameter blocks are added once, below the diagonal.

#include "calibcore/calibration/assertion.h"

#include <Eigen/Core>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace calibcore {

// Start row, start column, rows, columns. The shape is part of the key, so
// blocks of different shapes at one position stay separate entries.
struct BlockKey {
    std::int32_t start_row = 0;
    std::int32_t start_col = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;

    bool operator==(const BlockKey &other) const {
        return start_row == other.start_row && start_col == other.start_col && rows == other.rows && cols == other.cols;
    }
};

// Hash-combine of the FNV-1a hashes of the four integers, in key order.
std::uint64_t hashBlockKey(const BlockKey &key);

struct BlockKeyHash {
    std::size_t operator()(const BlockKey &key) const { return static_cast<std::size_t>(hashBlockKey(key)); }
};

// The value put on every diagonal position at assembly, so that the solve
// finds a stored coefficient to add the damping to.
constexpr double ACCUMULATOR_DIAGONAL_FILL = 2.2250738585072014e-308;

template <class Scalar = double>
class SparseHashAccumulator {
public:
    using MatX = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using SparseMat = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, std::int32_t>;
    using Triplet = Eigen::Triplet<Scalar, std::int32_t>;

    // Drops every block and sets the gradient to n zeros; the last assembled
    // H stays until the next buildSparseHessian.
    void reset(int n);

    // Adds an R x C block at (i, j); its range is checked at assembly.
    template <int R, int C, class Derived>
    void addHessianBlock(int i, int j, const Eigen::MatrixBase<Derived> &block) {
        static_assert(Derived::RowsAtCompileTime == R && Derived::ColsAtCompileTime == C, "block shape");
        const BlockKey key{i, j, R, C};
        auto found = blocks.find(key);
        if (found == blocks.end()) {
            blocks.emplace(key, MatX(block));
        } else {
            found->second.template topLeftCorner<R, C>() += block;
        }
    }

    // b[i .. i + R - 1] += segment. Checked in every build: an offset outside
    // b would write past it.
    template <int R, class Derived>
    void addGradientBlock(int i, const Eigen::MatrixBase<Derived> &segment) {
        static_assert(Derived::SizeAtCompileTime == R, "segment length");
        checkGradientRange(i, R);
        b.template segment<R>(i) += segment;
    }

    // The assembly's entries: every coefficient of every block (rows outer,
    // columns inner, blocks in the map's order), then the n diagonal fills.
    // Every block is checked to lie inside the n x n matrix.
    std::vector<Triplet> hessianTriplets() const;

    // Assembles H from the blocks (duplicates summed) plus the diagonal fill.
    void buildSparseHessian();

    // Stored (k, k) coefficients of H, 0 where none is stored.
    VecX hessianDiagonal() const;

    std::unordered_map<BlockKey, MatX, BlockKeyHash> blocks;
    VecX b;
    SparseMat H;

private:
    void checkGradientRange(int i, int rows) const;
};

extern template class SparseHashAccumulator<double>;

// Solves (H + diag(diagonal)) x = b with a sparse LDLᵀ factorisation of the
// lower triangle (approximate-minimum-degree ordering). Without a diagonal no
// damping is added. When the factorisation fails (a zero pivot) the result is
// all NaN and *solved, when given, is false: a failed solve never looks like
// a usable step.
Eigen::VectorXd solveLinearSystem(const SparseHashAccumulator<double> &accumulator,
                                  const Eigen::VectorXd *diagonal = nullptr, bool *solved = nullptr);

// The same solve for several dampings of one assembled system: the ordering
// and elimination tree depend only on the pattern, which damping leaves
// unchanged (every diagonal entry is stored), so they are computed once and
// each solve only factorises. Results equal solveLinearSystem's bit for bit.
// The accumulator must outlive the solver and keep its H and b meanwhile.
class DampedLinearSystem {
public:
    explicit DampedLinearSystem(const SparseHashAccumulator<double> &accumulator);
    Eigen::VectorXd solve(const Eigen::VectorXd *diagonal = nullptr, bool *solved = nullptr);

private:
    const SparseHashAccumulator<double> &accumulator;
    Eigen::SimplicialLDLT<SparseHashAccumulator<double>::SparseMat, Eigen::Lower, Eigen::AMDOrdering<std::int32_t>>
        ldlt;
    bool patternAnalysed = false;
};

} // namespace calibcore

#endif
