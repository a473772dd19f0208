#ifndef ORVANTA_SOLVER_OWN_SCHUR_MATRIX_H
#define ORVANTA_SOLVER_OWN_SCHUR_MATRIX_H

// Normal equations H·x = b of one linearisation, split into kept variables
// (dense) and eliminated ones (inverted block by block and folded into the
// kept system by the Schur complement). Levenberg-Marquardt damping scales
// every diagonal entry of every diagonal block by (1 + λ) at solve time and
// never changes the stored blocks.

#include <Eigen/Core>

#include <memory>

namespace solver {

// A read-only column-major block.
template <class T>
using BlockView = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>>;

class SchurMatrix {
public:
    // 0 <= keptSize <= size; the nested group covers [keptSize, keptSize +
    // nestedSize). Only the store is defined afterwards: call setZero.
    virtual void resize(int size, int keptSize, int nestedSize) = 0;
    virtual void setZero() = 0;
    // Accumulates block (row, col); row < col is ignored.
    virtual void addBlock(int row, int col, const BlockView<float> &block) = 0;
    virtual void addBlock(int row, int col, const BlockView<double> &block) = 0;
    virtual void setDamping(double lambda) = 0;
    // x must already hold `size` entries; false when the damped system is
    // indefinite or the step is not finite (or above 1e100).
    virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) = 0;
    virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) = 0;
    virtual bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) = 0;
    // Dense marginal system over the kept entries [first, first + count),
    // the other kept entries after the range marginalised out too.
    virtual bool marginalizeRange(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXd &out,
                                  Eigen::VectorXd &outRhs) = 0;
    virtual bool marginalizeRange(const Eigen::VectorXd &rhs, int first, int count, Eigen::MatrixXd &out,
                                  Eigen::VectorXd &outRhs) = 0;
    virtual bool marginalizeRange(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXf &out,
                                  Eigen::VectorXf &outRhs) = 0;
    // Writes the non-null outputs: the undamped full Hessian, the reduced
    // matrix and the kept part of the solution (with or without the damping).
    virtual void debugDump(bool useDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *hessian,
                           Eigen::MatrixXd *schur, Eigen::VectorXd *kept) = 0;
    virtual ~SchurMatrix() = default;
};

struct DenseSchurMatrix {
    // Single precision when the flag is set, else double.
    static std::unique_ptr<SchurMatrix> create(bool singlePrecision);
};

// False for a NaN entry or a largest magnitude above 1e100 (so for infinity).
bool isValidVector(const Eigen::VectorXf &v);
bool isValidVector(const Eigen::VectorXd &v);

} // namespace solver

#endif
