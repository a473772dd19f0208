#ifndef ORVANTA_SOLVER_RECORDS_OPTIMIZATION_PROBLEM_H
#define ORVANTA_SOLVER_RECORDS_OPTIMIZATION_PROBLEM_H

// The own optimiser's view of a least-squares problem: sizes, ordering, an
// evaluation that reports every residual block through a callback, and the
// application of a tangent step to the caller's parameter memory.

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace solver {

// One Jacobian block as the callback receives it, valid during the call.
template <class T>
struct JacobianBlockView {
    const T *values = nullptr; // row-major
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int32_t columnOffset = 0; // the block's tangent offset
};

// A nested group of the Schur system (kind 1: the speed-and-bias blocks).
struct OrderingGroup {
    std::int32_t start = 0;
    std::int32_t size = 0;
    std::int32_t reserved0 = -1;
    std::int32_t reserved1 = 0;
    std::int32_t kind = 1;
};

struct ProblemOrdering {
    std::int32_t state = -1; // 0 once made
    std::int32_t keptSize = 0;
    std::vector<OrderingGroup> groups;
    bool groupBegun = false;
};

template <class T>
class OptimizationProblem {
public:
    // The same for both precisions.
    using Group = OrderingGroup;
    using Ordering = ProblemOrdering;

    // Receives, per residual block, the weighted residual, then one Jacobian
    // block per variable parameter block, then the end; a prior in
    // information form sends Hessian and gradient blocks instead.
    class ResidualBlockCallback {
    public:
        virtual void beginResidualBlock(const T *residual, std::int64_t rows, std::int32_t rowOffset) = 0;
        virtual void addJacobianBlock(const JacobianBlockView<T> &block) = 0;
        virtual void endResidualBlock() = 0;
        virtual void addHessianBlock(std::int32_t rowOffset, std::int32_t colOffset, const T *values, std::int64_t rows,
                                     std::int64_t cols) = 0;
        virtual void addGradientBlock(std::int32_t offset, const T *values, std::int64_t size) = 0;

    protected:
        ~ResidualBlockCallback() = default;
    };

    virtual std::int32_t residualSize() const = 0;
    virtual std::int32_t stateSize() const = 0;
    virtual std::int32_t tangentSize() const = 0;
    // Copies the free blocks into `state` and returns the total cost.
    virtual T evaluate(Eigen::VectorXd &state, ResidualBlockCallback *callback) = 0;
    // Writes state ⊞ step into the free blocks' memory; `state` is unchanged.
    virtual bool applyStep(const Eigen::VectorXd &state, const Eigen::Matrix<T, Eigen::Dynamic, 1> &step) = 0;
    virtual const Ordering &ordering() const = 0;

protected:
    ~OptimizationProblem() = default;
};

template <class T>
using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

} // namespace solver

#endif
