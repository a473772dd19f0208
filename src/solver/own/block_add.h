#ifndef ORVANTA_SOLVER_OWN_BLOCK_ADD_H
#define ORVANTA_SOLVER_OWN_BLOCK_ADD_H

// Adds one filed block into a dense target at (row, col). Most blocks are 3
// by 3 (a reprojection's position, orientation and point): the fixed-size
// sum skips the run-time shape's loop set-up, which cost more than the nine
// additions. The sums are the same, one by one.

#include <Eigen/Core>

namespace solver {

template <class Target, class U>
void addBlockInto(Target &target, int row, int col,
                  const Eigen::Map<const Eigen::Matrix<U, Eigen::Dynamic, Eigen::Dynamic>> &m) {
    using Scalar = typename Target::Scalar;
    if (m.rows() == 3 && m.cols() == 3) {
        target.template block<3, 3>(row, col) +=
            Eigen::Map<const Eigen::Matrix<U, 3, 3>>(m.data()).template cast<Scalar>();
    } else {
        target.block(row, col, m.rows(), m.cols()) += m.template cast<Scalar>();
    }
}

} // namespace solver

#endif
