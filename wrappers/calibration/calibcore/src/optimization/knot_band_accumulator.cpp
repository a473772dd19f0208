/*
 * Keeps a symmetric system whose leading part is banded and whose last rows are dense, and solves
 * it without forming the full matrix. Only the lower triangle is held: band(d, c) is entry (c + d,
 * c), border is the rows beneath the band and corner the square at the end. Solving factorises the
 * band, eliminates it from the border and factorises the remaining Schur complement. substitute
 * then reuses those factors, so it is valid only after factorize returned true.
 */
#include "calibcore/optimization/knot_band_accumulator.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace calibcore {

// The width counts sub-diagonals, hence the extra row for the diagonal: n = 20 with a band of 14
// and width 5 gives a 6x14 band, a 6x14 border and a 6x6 corner.
void KnotBandAccumulator::reset(int n, int band_size_in, int bandwidth_in) {
    CALIBCORE_ASSERT(n >= 0 && band_size_in >= 0 && band_size_in <= n && bandwidth_in >= 0);
    band_size = band_size_in;
    band_width = bandwidth_in;
    const int border_size = n - band_size;
    band.setZero(band_width + 1, band_size);
    border.setZero(border_size, band_size);
    corner.setZero(border_size, border_size);
    b.setZero(n);
}

void KnotBandAccumulator::reportMisplacedBlock(int i, int j, int rows, int cols) const {
    // Outside the matrix, across the band's edge or above the diagonal: a
    // layout the storage cannot hold, so nothing is added.
    std::cerr << "hessian block (" << i << ", " << j << ") " << rows << "x" << cols << " / " << size() << " band "
              << band_size << " width " << band_width << std::endl;
    abortOnAssertion("block inside the lower band or the border", __PRETTY_FUNCTION__, __FILE__, __LINE__);
}

void KnotBandAccumulator::reportMisplacedGradient(int i, int rows) const {
    std::cerr << "gradient segment " << i << " + " << rows << " / " << b.size() << std::endl;
    abortOnAssertion("i >= 0 && i <= b.size() - rows", __PRETTY_FUNCTION__, __FILE__, __LINE__);
}

KnotBandAccumulator::VecX KnotBandAccumulator::hessianDiagonal() const {
    VecX diagonal(size());
    diagonal.head(band_size) = band.row(0).transpose();
    diagonal.tail(size() - band_size) = corner.diagonal();
    return diagonal;
}

KnotBandAccumulator::MatX KnotBandAccumulator::denseHessian() const {
    MatX H = MatX::Zero(size(), size());
    for (int c = 0; c < band_size; ++c) {
        // Columns near the band's end have fewer rows below them: with 14 columns and width 5,
        // column 11 has 2, and its remaining slots belong to no matrix entry.
        const int below = std::min(band_width, band_size - 1 - c);
        H.col(c).segment(c, below + 1) = band.col(c).head(below + 1);
    }
    H.bottomLeftCorner(corner.rows(), band_size) = border;
    H.bottomRightCorner(corner.rows(), corner.cols()) = corner.triangularView<Eigen::Lower>();
    return H.selfadjointView<Eigen::Lower>();
}

DampedKnotBandSystem::DampedKnotBandSystem(const KnotBandAccumulator &accumulator) : accumulator(accumulator) {}

// Works without pivoting in the band. Negative pivots pass, a zero or non-finite one ends the
// attempt, and a null diagonal means no damping. Each call starts from the accumulator's values
// again, so trials don't build on each other.
bool DampedKnotBandSystem::factorize(const Eigen::VectorXd *diagonal) {
    const int n = accumulator.size();
    const int nb = accumulator.bandSize();
    const int width = accumulator.bandwidth();
    const int m = n - nb;

    // The band, column by column (right-looking LDLᵀ): each column's pivot
    // scales it and updates the columns within its reach.
    band_factor = accumulator.band;
    if (diagonal) band_factor.row(0) += diagonal->head(nb).transpose();
    band_pivots.resize(nb);
    for (int j = 0; j < nb; ++j) {
        double *column = band_factor.col(j).data();
        const double pivot = column[0];
        if (pivot == 0 || !std::isfinite(pivot)) return false;
        band_pivots[j] = pivot;
        const int reach = std::min(width, nb - 1 - j);
        for (int c = 1; c <= reach; ++c) {
            const double coupling = column[c];
            if (coupling == 0) continue;
            // Uses the column before it is divided by the pivot. For a column 4, 2, 1 the step c =
            // 1 subtracts 0.5 * (2, 1) from the next column's first two entries, c = 2 subtracts
            // 0.25 from the diagonal of the one after, and the column ends as 4, 0.5, 0.25.
            band_factor.col(j + c).head(reach - c + 1) -=
                (coupling / pivot) * Eigen::Map<const Eigen::VectorXd>(column + c, reach - c + 1);
        }
        for (int c = 1; c <= reach; ++c) column[c] /= pivot;
    }
    if (m == 0) return true;

    // The border through the band: Zᵀ = (L⁻¹ Bᵀ)ᵀ, one knot row of Z per
    // column, so every update is a contiguous column operation.
    border_eliminated = accumulator.border;
    for (int j = 0; j < nb; ++j) {
        const int reach = std::min(width, nb - 1 - j);
        for (int d = 1; d <= reach; ++d) {
            const double l = band_factor(d, j);
            // Ascending j means column j has already received all its updates when it is
            // subtracted from later ones.
            if (l != 0) border_eliminated.col(j + d) -= l * border_eliminated.col(j);
        }
    }
    border_scaled = border_eliminated * band_pivots.cwiseInverse().asDiagonal();
    schur = accumulator.corner.selfadjointView<Eigen::Lower>();
    if (diagonal) schur.diagonal() += diagonal->tail(m);
    schur.noalias() -= border_scaled * border_eliminated.transpose();
    schur_factor.compute(schur);
    if (schur_factor.info() != Eigen::Success) return false;
    // The factorisation can report success with a zero pivot, so D is checked as well.
    const Eigen::VectorXd schur_pivots = schur_factor.vectorD();
    return schur_pivots.allFinite() && (schur_pivots.array() != 0).all();
}

Eigen::VectorXd DampedKnotBandSystem::substitute() const {
    const int n = accumulator.size();
    const int nb = accumulator.bandSize();
    const int width = accumulator.bandwidth();
    const int m = n - nb;
    Eigen::VectorXd x = accumulator.b;
    // Forward through the band: y₁ = L⁻¹ b₁.
    for (int j = 0; j < nb; ++j) {
        const int reach = std::min(width, nb - 1 - j);
        x.segment(j + 1, reach) -= x[j] * band_factor.col(j).segment(1, reach);
    }
    if (m > 0) {
        // The border: S x₂ = b₂ − Zᵀ D⁻¹ y₁, then y₁ − Z x₂ for the band.
        x.tail(m) -= border_scaled * x.head(nb);
        x.tail(m) = schur_factor.solve(x.tail(m));
        // Needs the solved x₂, so it can't move above the solve.
        x.head(nb) -= border_eliminated.transpose() * x.tail(m);
    }
    x.head(nb).array() /= band_pivots.array();
    // Backward through the band: x₁ = L⁻ᵀ D⁻¹ (y₁ − Z x₂).
    for (int j = nb - 1; j >= 0; --j) {
        // Runs from the last column back, as x[j] needs the entries beneath it already final.
        const int reach = std::min(width, nb - 1 - j);
        x[j] -= band_factor.col(j).segment(1, reach).dot(x.segment(j + 1, reach));
    }
    return x;
}

Eigen::VectorXd DampedKnotBandSystem::solve(const Eigen::VectorXd *diagonal, bool *solved) {
    const int n = accumulator.size();
    if (diagonal && diagonal->size() != n) {
        std::cerr << "linear system " << n << " diagonal " << diagonal->size() << std::endl;
        CALIBCORE_ASSERT(!diagonal || diagonal->size() == n);
    }
    const bool ok = factorize(diagonal);
    Eigen::VectorXd x = ok ? substitute() : Eigen::VectorXd::Constant(n, std::numeric_limits<double>::quiet_NaN());
    if (solved) *solved = ok;
    return x;
}

} // namespace calibcore
