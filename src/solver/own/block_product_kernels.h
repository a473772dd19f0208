#ifndef ORVANTA_SOLVER_OWN_BLOCK_PRODUCT_KERNELS_H
#define ORVANTA_SOLVER_OWN_BLOCK_PRODUCT_KERNELS_H

// Forms the lower block triangle of JᵀJ for one residual block and hands
// every block to the Schur matrix. The fixed-capacity kernels serve the
// common residual shapes without touching the heap; all kernels give the
// same blocks.

#include "solver/own/nested_block_store.h"
#include "solver/own/schur_matrix.h"

#include <vector>

namespace solver {

// One Jacobian block of the current residual block.
struct JacobianColumns {
    std::int32_t offset; // the variable's tangent offset
    std::int32_t cols;
    std::int32_t first; // first column in the stacked Jacobian
};

template <class T, int R, int CMax>
void accumulateFixedBlockProducts(const MatrixX<T> &jacobian, const std::vector<JacobianColumns> &blocks,
                                  SchurMatrix &matrix) {
    using Columns = Eigen::Matrix<T, R, Eigen::Dynamic, R == 1 ? Eigen::RowMajor : Eigen::ColMajor, R, CMax>;
    using Product = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, 0, CMax, CMax>;
    Columns jp, jq;
    Product h;
    for (const JacobianColumns &p : blocks) {
        jp = jacobian.block(0, p.first, R, p.cols);
        for (const JacobianColumns &q : blocks) {
            if (p.offset < q.offset) continue;
            jq = jacobian.block(0, q.first, R, q.cols);
            h = jp.transpose().lazyProduct(jq);
            matrix.addBlock(p.offset, q.offset, BlockView<T>(h.data(), h.rows(), h.cols()));
        }
    }
}

// Two residual rows and blocks of three columns (a reprojection): each
// coefficient is one sum of two products, so this gives the same blocks as
// the kernel above, without its copies and run-time shapes.
template <class T>
void accumulateTwoRowBlockProducts(const MatrixX<T> &jacobian, const std::vector<JacobianColumns> &blocks,
                                   SchurMatrix &matrix) {
    Eigen::Matrix<T, 3, 3> h;
    for (const JacobianColumns &p : blocks) {
        for (const JacobianColumns &q : blocks) {
            if (p.offset < q.offset) continue;
            for (int b = 0; b < 3; ++b) {
                const T q0 = jacobian(0, q.first + b), q1 = jacobian(1, q.first + b);
                for (int a = 0; a < 3; ++a) h(a, b) = jacobian(0, p.first + a) * q0 + jacobian(1, p.first + a) * q1;
            }
            matrix.addBlock(p.offset, q.offset, BlockView<T>(h.data(), 3, 3));
        }
    }
}

// Any residual length and block widths, on reused dynamic scratch.
template <class T>
struct GeneralBlockProducts {
    MatrixX<T> jp, jq, product;

    void accumulate(const MatrixX<T> &jacobian, int rows, const std::vector<JacobianColumns> &blocks,
                    SchurMatrix &matrix) {
        for (const JacobianColumns &p : blocks) {
            jp = jacobian.block(0, p.first, rows, p.cols);
            for (const JacobianColumns &q : blocks) {
                if (p.offset < q.offset) continue;
                jq = jacobian.block(0, q.first, rows, q.cols);
                product.noalias() = jp.transpose() * jq;
                matrix.addBlock(p.offset, q.offset, BlockView<T>(product.data(), product.rows(), product.cols()));
            }
        }
    }
};

} // namespace solver

#endif
