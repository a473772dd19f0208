#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_KNOT_BAND_ACCUMULATOR_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_KNOT_BAND_ACCUMULATOR_H

// Normal equations of the spline problem in the shape they have: the knots
// come first and couple only within one sample's window of knots, so their
// part of H is a band; every other parameter (biases, gravity, extrinsics,
// intrinsics, time offsets) couples with every knot and forms a dense border
// below it. The blocks are added straight into dense band, border and corner
// storage: no hashing, no triplets, no assembly pass.
//
// Only the lower triangle is kept, as in SparseHashAccumulator: the upper
// half of a block on the diagonal is dropped, and a block above the diagonal
// elsewhere is a caller's error.

#include "calibcore/calibration/assertion.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace calibcore {

class KnotBandAccumulator {
public:
    using MatX = Eigen::MatrixXd;
    using VecX = Eigen::VectorXd;

    // n parameters, of which the first band_size form the band; within it no
    // coefficient lies more than bandwidth rows below the diagonal. Zeroes
    // everything.
    void reset(int n, int band_size, int bandwidth);

    // Adds an R x C block at (i, j), lower triangle only.
    template <int R, int C, class Derived>
    void addHessianBlock(int i, int j, const Eigen::MatrixBase<Derived> &block) {
        static_assert(Derived::RowsAtCompileTime == R && Derived::ColsAtCompileTime == C, "block shape");
        if (i >= band_size && j >= band_size && i <= size() - R && j <= size() - C) {
            corner.block<R, C>(i - band_size, j - band_size) += block;
        } else if (i >= band_size && j >= 0 && i <= size() - R && j <= band_size - C) {
            border.block<R, C>(i - band_size, j) += block;
        } else if (i >= 0 && j >= 0 && i <= band_size - R && j <= band_size - C && i + R - 1 - j <= band_width &&
                   i + R - 1 >= j) {
            for (int c = 0; c < C; ++c) {
                const int column = j + c;
                double *entries = band.col(column).data();
                for (int r = 0; r < R; ++r) {
                    const int below = i + r - column;
                    if (below >= 0) entries[below] += block(r, c);
                }
            }
        } else {
            reportMisplacedBlock(i, j, R, C);
        }
    }

    // b[i .. i + R - 1] += segment.
    template <int R, class Derived>
    void addGradientBlock(int i, const Eigen::MatrixBase<Derived> &segment) {
        static_assert(Derived::SizeAtCompileTime == R, "segment length");
        if (i < 0 || i > b.size() - R) reportMisplacedGradient(i, R);
        b.template segment<R>(i) += segment;
    }

    int size() const { return static_cast<int>(b.size()); }
    int bandSize() const { return band_size; }
    int bandwidth() const { return band_width; }

    // The (k, k) coefficients of H.
    VecX hessianDiagonal() const;

    // H as a dense symmetric matrix, for checks on small problems.
    MatX denseHessian() const;

    // band(d, c) = H(c + d, c) for c < band_size; border(r, c) =
    // H(band_size + r, c); corner(r, c) = H(band_size + r, band_size + c),
    // read in its lower triangle.
    MatX band;
    MatX border;
    MatX corner;
    VecX b;

private:
    [[noreturn]] void reportMisplacedBlock(int i, int j, int rows, int cols) const;
    [[noreturn]] void reportMisplacedGradient(int i, int rows) const;

    int band_size = 0;
    int band_width = 0;
};

// Solves (H + diag(damping)) x = b for several dampings of one accumulated
// system by an LDLᵀ factorisation in the natural order, which keeps the band
// a band and the border a border: the band is factorised in place, the
// border is eliminated through it and its Schur complement is factorised
// densely. Working storage is kept between solves. A zero or non-finite
// pivot fails the solve: the result is all NaN and *solved false.
// The accumulator must outlive the solver and keep its H and b meanwhile.
class DampedKnotBandSystem {
public:
    explicit DampedKnotBandSystem(const KnotBandAccumulator &accumulator);
    Eigen::VectorXd solve(const Eigen::VectorXd *diagonal = nullptr, bool *solved = nullptr);

private:
    bool factorize(const Eigen::VectorXd *diagonal);
    Eigen::VectorXd substitute() const;

    const KnotBandAccumulator &accumulator;
    // Band of unit-lower L (row 0 unused) and the pivots D of the knots.
    Eigen::MatrixXd band_factor;
    Eigen::VectorXd band_pivots;
    // Zᵀ with Z = L⁻¹ Bᵀ, the border eliminated through the band; Zᵀ D⁻¹.
    Eigen::MatrixXd border_eliminated;
    Eigen::MatrixXd border_scaled;
    // Factorised Schur complement of the border.
    Eigen::MatrixXd schur;
    Eigen::LDLT<Eigen::MatrixXd> schur_factor;
};

} // namespace calibcore

#endif
