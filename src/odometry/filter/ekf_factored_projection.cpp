// H P and H P Hᵀ from a Jacobian in factored form, H = D + U V: the visual
// update's tracks spend most of their filter time in these two products, and
// the factors make them several times cheaper than the plain H's.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/ekf_jacobian_factors.h"

namespace {

// HP's rows of block b += b · P's rows of its columns, column after column
// with the block's size known: the general product would pack P's rows anew
// for every one of the small blocks, which costs more than the product.
template <int R, int C>
void addFixedBlockProduct(const odometry::EKFJacobianFactors::ConstBlockView &values, Eigen::Index row,
                          Eigen::Index column, const Eigen::MatrixXd &P, util::ScratchMatrix::View &HP) {
    const Eigen::Matrix<double, R, C> b = values;
    for (Eigen::Index j = 0; j < P.cols(); ++j)
        HP.col(j).template segment<R>(row).noalias() += b * P.col(j).template segment<C>(column);
}

void addBlockProduct(const odometry::EKFJacobianFactors &factors, const odometry::EKFJacobianFactors::Block &b,
                     const Eigen::MatrixXd &P, util::ScratchMatrix::View &HP) {
    const auto values = factors.block(b);
    // The shapes of a visual observation: own pose (7, or 3 + 4 at the
    // current pose) and the time shift.
    if (b.rows == 2 && b.cols == 7) return addFixedBlockProduct<2, 7>(values, b.row, b.column, P, HP);
    if (b.rows == 2 && b.cols == 3) return addFixedBlockProduct<2, 3>(values, b.row, b.column, P, HP);
    if (b.rows == 2 && b.cols == 4) return addFixedBlockProduct<2, 4>(values, b.row, b.column, P, HP);
    if (b.rows == 2 && b.cols == 1) return addFixedBlockProduct<2, 1>(values, b.row, b.column, P, HP);
    HP.middleRows(b.row, b.rows).noalias() += values * P.middleRows(b.column, b.cols);
}

} // namespace

void EKFImplementation::projectFactoredCovariance(const odometry::EKFJacobianFactors &factors) {
    const auto U = factors.U();
    const auto V = factors.V();
    const Eigen::Index m = factors.rows(), k = U.cols(), a = factors.cols();
    // V is zero outside the trail poses the track was seen from; only its
    // non-zero column runs meet P.
    readColumns.assign(std::size_t(a), 0);
    for (Eigen::Index c = 0; c < a; ++c) readColumns[std::size_t(c)] = !V.col(c).isZero(0);
    const auto read = [&](Eigen::Index c) { return readColumns[std::size_t(c)] != 0; };
    odometry::findColumnRuns(a, read, factorColumnRuns);
    // The rows of P read in all, for the reuse of an accepted test's products.
    for (const auto &b : factors.blocks())
        std::fill(readColumns.begin() + b.column, readColumns.begin() + b.column + b.cols, 1);
    odometry::findColumnRuns(a, read, jacobianColumnRuns);

    // H P = D P + U (V P).
    util::ScratchMatrix::View VP = factorProduct.setZero(k, stateDimension);
    for (const auto &[start, width] : factorColumnRuns)
        VP.noalias() += V.middleCols(start, width) * covariance.middleRows(start, width);
    util::ScratchMatrix::View HP = updateProduct.resize(m, stateDimension);
    // A map point's track has no point factor (k = 0): Eigen's products with
    // an empty inner dimension read through a null pointer, so skip them.
    if (k > 0)
        HP.noalias() = U * VP;
    else
        HP.setZero();
    for (const auto &b : factors.blocks()) addBlockProduct(factors, b, covariance, HP);

    // H P Hᵀ = (H P) Dᵀ + (H P Vᵀ) Uᵀ, lower triangle only: the factorisation
    // reads nothing else.
    util::ScratchMatrix::View HPVt = factorProjection.setZero(m, k);
    for (const auto &[start, width] : factorColumnRuns)
        HPVt.noalias() += HP.middleCols(start, width) * V.middleCols(start, width).transpose();
    util::ScratchMatrix::View HPHt = projectedCovariance.setZero(m, m);
    if (k > 0) HPHt.triangularView<Eigen::Lower>() = HPVt * U.transpose();
    for (const auto &b : factors.blocks()) {
        // Rows from the block's first on: those above are upper triangle.
        const Eigen::Index below = m - b.row;
        // Column by column of the block's rows: axpys over HP's columns.
        const auto values = factors.block(b);
        for (Eigen::Index i = 0; i < b.rows; ++i)
            for (Eigen::Index c = 0; c < b.cols; ++c)
                HPHt.col(b.row + i).tail(below) += values(i, c) * HP.col(b.column + c).tail(below);
    }
}
