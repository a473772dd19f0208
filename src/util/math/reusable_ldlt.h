#ifndef ORVANTA_UTIL_MATH_REUSABLE_LDLT_H
#define ORVANTA_UTIL_MATH_REUSABLE_LDLT_H

// Eigen::LDLT (lower, pivoted) with storage that only grows: factorising a
// matrix of another size reuses the buffers instead of reallocating them.
// The factorisation runs Eigen's own in-place routine and the solve repeats
// LDLT::solve step for step, so factors and solutions are those of
// Eigen::LDLT<Eigen::MatrixXd> to the bit.

#include "util/math/scratch_matrix.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <vector>

namespace util {

class ReusableLdlt {
public:
    using Factor = ScratchMatrix::View;
    using ConstFactor = ScratchMatrix::ConstView;
    using Permutation = Eigen::Map<Eigen::Transpositions<Eigen::Dynamic, Eigen::Dynamic, int>>;
    using LowerFactor = Eigen::TriangularView<const ConstFactor, Eigen::UnitLower>;

    // Factorises the square matrix a (only its lower triangle is read).
    template <typename Derived>
    void compute(const Eigen::MatrixBase<Derived> &a) {
        const Eigen::Index size = a.rows();
        Factor matrix = factor.resize(size, size);
        matrix = a;
        if (pivots.size() < static_cast<std::size_t>(size)) pivots.resize(static_cast<std::size_t>(size));
        PivotWriter transpositions{pivots.data(), size};
        Eigen::Map<Eigen::VectorXd, Eigen::AlignedMax> temporary(workspace.resize(size, 1).data(), size);
        Eigen::internal::SignMatrix sign = Eigen::internal::ZeroSign;
        Eigen::internal::ldlt_inplace<Eigen::Lower>::unblocked(matrix, transpositions, temporary, sign);
    }

    Eigen::Index size() const { return factor.rows(); }
    ConstFactor matrixLDLT() const { return factor.view(); }
    const LowerFactor matrixL() const { return LowerFactor(matrixLDLT()); }
    auto vectorD() const { return matrixLDLT().diagonal(); }
    Permutation transpositionsP() const { return Permutation(pivots.data(), size()); }

    // dst = A⁻¹ rhs, dst of rhs's shape (a map of scratch storage); dst may
    // be rhs itself.
    template <typename Rhs, typename Dst>
    void solve(const Eigen::MatrixBase<Rhs> &rhs, Eigen::MatrixBase<Dst> &dst) const {
        dst = transpositionsP() * rhs;
        solveInPlacePermuted(dst);
    }

private:
    // What Eigen's in-place routine writes its pivots through (Eigen's maps of
    // transpositions are read-only).
    struct PivotWriter {
        using StorageIndex = int;
        int *indices;
        Eigen::Index size;
        int &coeffRef(Eigen::Index i) { return indices[i]; }
        void setIdentity() {
            for (Eigen::Index i = 0; i < size; ++i) indices[i] = static_cast<int>(i);
        }
    };

    template <typename Dst>
    void solveInPlacePermuted(Eigen::MatrixBase<Dst> &x) const {
        matrixL().solveInPlace(x);
        // A pivot too small to divide by counts as zero, as in LDLT::solve.
        const auto d = vectorD();
        const double tolerance = (std::numeric_limits<double>::min)();
        for (Eigen::Index i = 0; i < d.size(); ++i) {
            if (std::abs(d(i)) > tolerance)
                x.row(i) /= d(i);
            else
                x.row(i).setZero();
        }
        matrixL().transpose().solveInPlace(x);
        x = transpositionsP().transpose() * x;
    }

    ScratchMatrix factor;
    ScratchMatrix workspace;
    std::vector<int> pivots;
};

} // namespace util

#endif
