/*
 * Assembles a linear system from separately stored Hessian blocks and solves it with a sparse LDLT
 * factorisation. After reset, the keyed blocks and the gradient b are filled, buildSparseHessian
 * sums the blocks into H, and DampedLinearSystem works on H and b. The order matters because H is
 * only refreshed by that build step. The sparsity analysis runs once per DampedLinearSystem, while
 * each solve factorises its own damped copy, so several dampings can be tried on one assembly.
 */
#include "calibcore/optimization/accumulator.h"

#include <iostream>
#include <limits>
#include <vector>

namespace calibcore {

namespace {

constexpr std::uint64_t BLOCK_KEY_FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr std::uint64_t BLOCK_KEY_FNV_PRIME = 0x100000001b3ULL;
constexpr std::uint64_t BLOCK_KEY_GOLDEN = 0x9e3779b97f4a7c15ULL;

// Takes the bytes from the lowest up by shifting, so the hash is the same on either byte order;
// negative values hash through their two's complement bits.
std::uint64_t blockKeyFnv1a(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    std::uint64_t h = BLOCK_KEY_FNV_OFFSET;
    for (int byte = 0; byte < 4; ++byte) {
        h ^= (bits >> (8 * byte)) & 0xffU;
        h *= BLOCK_KEY_FNV_PRIME;
    }
    return h;
}

} // namespace

// The shifts of seed make the result depend on the order of the fields, so blocks at (0, 6) and
// (6, 0) of equal size don't collide by symmetry.
std::uint64_t hashBlockKey(const BlockKey &key) {
    std::uint64_t seed = 0;
    for (const std::int32_t v : {key.start_row, key.start_col, key.rows, key.cols}) {
        seed ^= (seed >> 4) + (seed << 12) + blockKeyFnv1a(v) + BLOCK_KEY_GOLDEN;
    }
    return seed;
}

// H keeps its previous size and values until the next buildSparseHessian.
template <class Scalar>
void SparseHashAccumulator<Scalar>::reset(int n) {
    CALIBCORE_ASSERT(n >= 0);
    blocks.clear();
    b.setZero(n);
}

template <class Scalar>
void SparseHashAccumulator<Scalar>::checkGradientRange(int i, int rows) const {
    // Subtracting rows from the size gives the last valid start: with 10 entries and 6 rows, i may
    // be 0 to 4.
    if (i < 0 || i > b.size() - rows) {
        std::cerr << "gradient segment " << i << " + " << rows << " / " << b.size() << std::endl;
        CALIBCORE_ASSERT(i >= 0 && i <= b.size() - rows);
    }
}

template <class Scalar>
std::vector<typename SparseHashAccumulator<Scalar>::Triplet> SparseHashAccumulator<Scalar>::hessianTriplets() const {
    const auto n = static_cast<std::int32_t>(b.size());
    std::vector<Triplet> triplets;
    // Only a capacity hint, 36 entries for each block plus the diagonal; larger blocks make the
    // vector grow.
    triplets.reserve(36 * blocks.size() + static_cast<std::size_t>(n));
    for (const auto &[key, block] : blocks) {
        // A block outside the matrix would corrupt the assembly; the check
        // stays in release builds.
        const bool inside = key.start_row >= 0 && key.start_col >= 0 && key.rows >= 0 && key.cols >= 0 &&
                            key.start_row <= n - key.rows && key.start_col <= n - key.cols;
        if (!inside) {
            std::cerr << "hessian block (" << key.start_row << ", " << key.start_col << ") " << key.rows << "x"
                      << key.cols << " / " << n << std::endl;
            CALIBCORE_ASSERT(inside);
        }
        for (std::int32_t r = 0; r < key.rows; ++r) {
            for (std::int32_t c = 0; c < key.cols; ++c) {
                triplets.emplace_back(key.start_row + r, key.start_col + c, block(r, c));
            }
        }
    }
    // setFromTriplets adds up duplicates, so the fill is added to real diagonal entries and also
    // stores positions that no block touches.
    for (std::int32_t k = 0; k < n; ++k) triplets.emplace_back(k, k, Scalar(ACCUMULATOR_DIAGONAL_FILL));
    return triplets;
}

template <class Scalar>
void SparseHashAccumulator<Scalar>::buildSparseHessian() {
    const auto n = static_cast<std::int32_t>(b.size());
    const std::vector<Triplet> triplets = hessianTriplets();
    H = SparseMat(n, n);
    H.setFromTriplets(triplets.begin(), triplets.end());
    H.makeCompressed();
}

template <class Scalar>
typename SparseHashAccumulator<Scalar>::VecX SparseHashAccumulator<Scalar>::hessianDiagonal() const {
    return H.diagonal();
}

template class SparseHashAccumulator<double>;

DampedLinearSystem::DampedLinearSystem(const SparseHashAccumulator<double> &accumulator) : accumulator(accumulator) {
    const auto n = accumulator.b.size();
    // H comes from the last assembly and b from the last reset: a mismatch
    // is a caller's error that would otherwise read past the vectors.
    if (accumulator.H.rows() != n) {
        std::cerr << "linear system " << accumulator.H.rows() << " / " << n << std::endl;
        CALIBCORE_ASSERT(accumulator.H.rows() == n);
    }
    ldlt.analyzePattern(accumulator.H);
    patternAnalysed = ldlt.info() == Eigen::Success;
}

Eigen::VectorXd DampedLinearSystem::solve(const Eigen::VectorXd *diagonal, bool *solved) {
    using SparseMat = SparseHashAccumulator<double>::SparseMat;
    const auto n = accumulator.b.size();
    if (diagonal && diagonal->size() != n) {
        std::cerr << "linear system " << accumulator.H.rows() << " / " << n << " diagonal " << diagonal->size()
                  << std::endl;
        CALIBCORE_ASSERT(!diagonal || diagonal->size() == n);
    }
    // Damping goes into a copy, which keeps H intact for the next trial.
    SparseMat a = accumulator.H;
    if (diagonal) {
        for (Eigen::Index k = 0; k < n; ++k) {
            // Every diagonal position is stored by the assembly, so this
            // never inserts.
            a.coeffRef(k, k) += (*diagonal)[k];
        }
    }
    // The status of the analysis, not of the last factorisation: a failed
    // trial must not fail the next one.
    bool ok = patternAnalysed;
    if (ok) {
        ldlt.factorize(a);
        ok = ldlt.info() == Eigen::Success;
    }
    Eigen::VectorXd x;
    if (ok) {
        x = ldlt.solve(accumulator.b);
        ok = ldlt.info() == Eigen::Success;
    }
    // A failed solve yields n NaN entries, so a caller that ignores solved can't mistake the
    // result for a usable step.
    if (!ok) x.setConstant(n, std::numeric_limits<double>::quiet_NaN());
    if (solved) *solved = ok;
    return x;
}

// Repeats the pattern analysis on every call; for several dampings of one H, a kept
// DampedLinearSystem avoids that.
Eigen::VectorXd solveLinearSystem(const SparseHashAccumulator<double> &accumulator, const Eigen::VectorXd *diagonal,
                                  bool *solved) {
    return DampedLinearSystem(accumulator).solve(diagonal, solved);
}

} // namespace calibcore
