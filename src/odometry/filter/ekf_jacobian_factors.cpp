/*
 * Fills, alters and expands the factored Jacobian D + U V. A reset fixes the shape that the later
 * range checks go by; addBlock and the writable U and V then take the values. The blocks share one
 * value store, back to back and column by column, and each record finds its part by an offset,
 * which stays right when the store moves as it grows.
 */
#include "odometry/filter/ekf_jacobian_factors.h"

#include "util/base/error.h"

namespace odometry {

void EKFJacobianFactors::reset(Eigen::Index rows, Eigen::Index cols, Eigen::Index rank) {
    if (rows < 0 || cols < 0 || rank < 0)
        util::throwError("Factored Jacobian of negative shape: %d x %d, rank %d.", static_cast<int>(rows),
                         static_cast<int>(cols), static_cast<int>(rank));
    u.setZero(rows, rank);
    v.setZero(rank, cols);
    values.clear();
    blockList.clear();
}

EKFJacobianFactors::BlockView EKFJacobianFactors::addBlock(Eigen::Index row, Eigen::Index column, Eigen::Index rows,
                                                           Eigen::Index cols) {
    if (row < 0 || column < 0 || rows < 0 || cols < 0 || row + rows > u.rows() || column + cols > v.cols())
        util::throwError("Block of %d x %d at (%d, %d) outside a Jacobian of %d x %d.", static_cast<int>(rows),
                         static_cast<int>(cols), static_cast<int>(row), static_cast<int>(column),
                         static_cast<int>(u.rows()), static_cast<int>(v.cols()));
    // Growing may move the store, hence the short life of a view. A 2 × 7 block and then a 2 × 3
    // one get offsets 0 and 14 and leave 20 values.
    const Eigen::Index offset = static_cast<Eigen::Index>(values.size());
    values.resize(values.size() + static_cast<std::size_t>(rows * cols), 0.0);
    blockList.push_back({row, column, rows, cols, offset});
    return BlockView(values.data() + offset, rows, cols);
}

namespace {

// Each column's two entries become w times themselves.
template <class Matrix>
void mixColumns(const Eigen::Matrix2d &w, Matrix &&rows) {
    for (Eigen::Index c = 0; c < rows.cols(); ++c) {
        // Both entries are read before either is written; otherwise the second would mix with the
        // new first.
        const Eigen::Vector2d mixed = w * Eigen::Vector2d(rows(0, c), rows(1, c));
        rows(0, c) = mixed.x();
        rows(1, c) = mixed.y();
    }
}

} // namespace

void EKFJacobianFactors::mixRowPair(Eigen::Index row, const Eigen::Matrix2d &w) {
    if (row < 0 || row + 2 > u.rows())
        util::throwError("Mixing rows %d and %d of a Jacobian of %d rows.", static_cast<int>(row),
                         static_cast<int>(row + 1), static_cast<int>(u.rows()));
    // A block on one of the rows only would need the other's values in its
    // columns: refused before anything changes.
    for (const Block &b : blockList) {
        // For row 2, a block on rows 1 and 2 overlaps and is refused; one starting at row 4 does
        // not.
        const bool overlaps = b.row < row + 2 && row < b.row + b.rows;
        if (overlaps && (b.row != row || b.rows != 2))
            util::throwError("Mixing rows %d and %d across a block of rows %d to %d.", static_cast<int>(row),
                             static_cast<int>(row + 1), static_cast<int>(b.row), static_cast<int>(b.row + b.rows - 1));
    }
    // w (D + U V) = w D + (w U) V, so V stays as it is.
    mixColumns(w, u.view().middleRows<2>(row));
    for (const Block &b : blockList)
        if (b.row == row) mixColumns(w, BlockView(values.data() + b.offset, b.rows, b.cols));
}

bool EKFJacobianFactors::allFinite() const {
    return U().allFinite() && V().allFinite() &&
           Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size())).allFinite();
}

Eigen::MatrixXd EKFJacobianFactors::dense() const {
    Eigen::MatrixXd H = U() * V();
    // Added, not assigned: U V already has values in these places.
    for (const Block &b : blockList) H.block(b.row, b.column, b.rows, b.cols) += block(b);
    return H;
}

} // namespace odometry
