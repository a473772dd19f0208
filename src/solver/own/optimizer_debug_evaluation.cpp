/*
 * Turns a problem into dense matrices for inspection. debugEvaluate zeroes the residual, Jacobian
 * and right-hand side that were asked for, has normalEquations supply the reduced matrix and
 * right-hand side, then evaluates the problem with a callback that writes residuals and Jacobian
 * blocks at their offsets.
 */
#include "solver/own/optimizer_base.h"

namespace solver {

namespace {

// Copies residuals and Jacobian blocks into the dense outputs; a prior in
// information form reaches neither.
template <class T>
class DebugEvaluator final : public Callback<T> {
public:
    DebugEvaluator(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual) : jacobian(jacobian), residual(residual) {}

    void beginResidualBlock(const T *values, std::int64_t rows, std::int32_t offset) override {
        // Stored before the early return, because addJacobianBlock takes its rows from it even
        // when no residual is wanted.
        rowOffset = offset;
        if (!residual) return;
        for (std::int64_t i = 0; i < rows; ++i) (*residual)[offset + i] = double(values[i]);
    }
    void addJacobianBlock(const JacobianBlockView<T> &block) override {
        if (!jacobian) return;
        // Block values lie row by row: with 3 columns, row 1 and column 2 read values[5].
        for (std::int64_t i = 0; i < block.rows; ++i) {
            for (std::int64_t j = 0; j < block.cols; ++j)
                (*jacobian)(rowOffset + i, block.columnOffset + j) = double(block.values[i * block.cols + j]);
        }
    }
    void endResidualBlock() override {}
    void addHessianBlock(std::int32_t, std::int32_t, const T *, std::int64_t, std::int64_t) override {}
    void addGradientBlock(std::int32_t, const T *, std::int64_t) override {}

private:
    Eigen::MatrixXd *jacobian;
    Eigen::VectorXd *residual;
    std::int32_t rowOffset = -1;
};

} // namespace

template <class T>
double OptimizerBase<T>::debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                                       Eigen::VectorXd *rhs) {
    const int n = problem->stateSize(), m = problem->tangentSize(), rows = problem->residualSize();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    if (rhs) rhs->setZero(m);
    if (residual) residual->setZero(rows);
    if (jacobian) jacobian->setZero(rows, m);
    // normalEquations takes references, so an output that was not asked for goes to a scratch
    // object.
    if (hessian || rhs) {
        Eigen::VectorXd scratch;
        Eigen::MatrixXd reducedScratch;
        normalEquations(x, rhs ? *rhs : scratch, *problem, hessian ? *hessian : reducedScratch);
    }
    DebugEvaluator<T> evaluator(jacobian, residual);
    // The evaluator skips null outputs, so this pass yields the cost even when none is requested.
    return double(problem->evaluate(x, &evaluator));
}

template class OptimizerBase<float>;
template class OptimizerBase<double>;

} // namespace solver
