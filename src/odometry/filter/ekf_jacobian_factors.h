#ifndef ORVANTA_ODOMETRY_FILTER_EKF_JACOBIAN_FACTORS_H
#define ORVANTA_ODOMETRY_FILTER_EKF_JACOBIAN_FACTORS_H

// A measurement Jacobian H (m × a) in factored form, H = D + U V: D a set of
// small dense blocks, each at its own rows and columns, U (m × k) and V
// (k × a) with k small. A visual track's Jacobian has this shape: each
// observation's rows depend on its own trail pose directly (a block of D)
// and on every observing pose through the track's point (U the projection's
// derivative by the point, V the point's derivative by the poses). The
// filter's products with the covariance then cost about
// (Σ block widths · rows + k (m + a)) n instead of m a n.
//
// Storage only grows, so refilling it for track after track allocates
// nothing once it has met the longest track.

#include "util/math/scratch_matrix.h"

#include <Eigen/Core>

#include <vector>

namespace odometry {

class EKFJacobianFactors {
public:
    struct Block {
        Eigen::Index row;
        Eigen::Index column;
        Eigen::Index rows;
        Eigen::Index cols;
        Eigen::Index offset; // of its first value in the value store
    };
    using BlockView = Eigen::Map<Eigen::MatrixXd>;
    using ConstBlockView = Eigen::Map<const Eigen::MatrixXd>;

    // Empty: no blocks, U (rows × rank) and V (rank × cols) zero.
    void reset(Eigen::Index rows, Eigen::Index cols, Eigen::Index rank);
    // A zeroed block of D; the view is valid until the next addBlock or
    // reset. A block outside the m × a shape is an error.
    BlockView addBlock(Eigen::Index row, Eigen::Index column, Eigen::Index rows, Eigen::Index cols);

    // Rows `row` and `row` + 1 of H become w times themselves: those of U
    // and of every block on them, which must cover exactly these two rows.
    void mixRowPair(Eigen::Index row, const Eigen::Matrix2d &w);

    util::ScratchMatrix::View U() { return u.view(); }
    util::ScratchMatrix::ConstView U() const { return u.view(); }
    util::ScratchMatrix::View V() { return v.view(); }
    util::ScratchMatrix::ConstView V() const { return v.view(); }
    const std::vector<Block> &blocks() const { return blockList; }
    ConstBlockView block(const Block &b) const { return ConstBlockView(values.data() + b.offset, b.rows, b.cols); }

    Eigen::Index rows() const { return u.rows(); }
    Eigen::Index cols() const { return v.cols(); }

    // Every value of U, V and the blocks.
    bool allFinite() const;

    // D + U V, for checks and for readers of the plain matrix.
    Eigen::MatrixXd dense() const;

private:
    util::ScratchMatrix u;
    util::ScratchMatrix v;
    std::vector<double> values;
    std::vector<Block> blockList;
};

} // namespace odometry

#endif
