#ifndef ORVANTA_SOLVER_OWN_QR_SYSTEM_H
#define ORVANTA_SOLVER_OWN_QR_SYSTEM_H

// A small block-sparse least-squares system (Jacobian blocks and residual
// blocks, each addressed by its first row and first column) that eliminates
// one column block at a time by Householder reflections and can then drop the
// pivot rows: what remains carries the same information about the other
// columns (marginalisation in square-root form).

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <memory>

namespace solver {

class QRSystem {
public:
    // A block or residual block holds at most this many coefficients.
    static constexpr int MAX_BLOCK_COEFFICIENTS = 16;

    static std::unique_ptr<QRSystem> build();

    // Stores a copy with its top-left corner at (row, column); a block already
    // there is overwritten. Blocks of one column must have equal widths.
    virtual void setBlock(int row, int column, const Eigen::Ref<const Eigen::MatrixXd> &block) = 0;
    virtual void setResidual(int row, const Eigen::Ref<const Eigen::VectorXd> &values) = 0;
    // Eliminates the column block `column` with its block at `row` as pivot;
    // with `remove`, then drops that row block everywhere and the column. False
    // when a reflection is degenerate (the column is numerically zero below
    // the steps done); earlier steps stay applied and nothing is removed. A
    // missing pivot block throws std::out_of_range.
    virtual bool eliminate(int row, int column, bool remove) = 0;
    // Removes every block; storage is kept for reuse.
    virtual void clear() = 0;
    // Views of the system's own buffers, valid until the next call of the same
    // operation. The requested size must cover every stored row.
    virtual const Eigen::VectorXd &residual(int length) = 0;
    virtual const Eigen::MatrixXd &jacobian(int columnStart, int rows, int columns) = 0;
    virtual void exportSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &vector) = 0;
    virtual ~QRSystem();
};

} // namespace solver

#endif
