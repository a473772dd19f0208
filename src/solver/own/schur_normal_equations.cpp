/*
 * Builds the normal equations from residual blocks as they are evaluated and hands them to a
 * SchurMatrix to solve. evaluateProblem sizes and clears the system, then passes the optimizer
 * itself as the callback. For each residual block the begin call stores the residual, each
 * Jacobian block updates the right-hand side and is copied into a joint matrix, and the end call
 * adds the products JᵀJ to the matrix. Ready-made Hessian and gradient blocks go in directly.
 * Solving and marginalising then read the matrix and rhs that the last evaluation with Jacobians
 * left.
 */
#include "solver/own/block_product_kernels.h"
#include "solver/own/optimizer_base.h"

namespace solver {

namespace {

template <class T>
class OptimizerSchurRCS final : public OptimizerBase<T>, public Callback<T> {
public:
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    explicit OptimizerSchurRCS(std::unique_ptr<SchurMatrix> matrix) : matrix(std::move(matrix)) {}

    void setDamping(double lambda) override { matrix->setDamping(lambda); }
    void onStepRejected(double) override {}
    bool solve(Vector &step) override { return matrix->solve(step, rhs); }
    const Vector &rightHandSide() const override { return rhs; }

    T evaluateProblem(OptimizationProblem<T> &p, Eigen::VectorXd &state, bool withJacobians) override {
        // A cost-only evaluation gets no callback, so the matrix and rhs of the last linearisation
        // stay usable.
        if (!withJacobians) return p.evaluate(state, nullptr);
        const auto &ordering = p.ordering();
        const int n = p.tangentSize();
        // State -1 keeps every variable: kept equals n, nothing is eliminated, and the solve is
        // purely dense.
        const int kept = ordering.state == -1 ? n : ordering.keptSize;
        int nested = 0;
        for (const auto &group : ordering.groups) {
            if (group.kind == 1) nested = group.size;
        }
        // The order matters: resize leaves old or undefined entries that setZero clears, and both
        // must precede evaluate, whose callbacks only accumulate.
        matrix->resize(n, kept, nested);
        matrix->setZero();
        rhs.setZero(n);
        return p.evaluate(state, this);
    }

    bool marginalize(OptimizationProblem<T> &p, int first, int count, double lambda, Eigen::MatrixXd &hessian,
                     Eigen::VectorXd &outRhs, Eigen::VectorXd &state) override {
        state.resize(p.stateSize());
        // The damping stays set on the matrix after this call; a later solve uses it unless
        // setDamping is called again.
        matrix->setDamping(lambda);
        const T cost = evaluateProblem(p, state, true);
        // A negative cost signals a failed evaluation, so the system is not marginalised.
        if (cost < 0) return false;
        return matrix->marginalizeRange(rhs, first, count, hessian, outRhs);
    }

    bool normalEquations(Eigen::VectorXd &state, Eigen::VectorXd &outRhs, OptimizationProblem<T> &p,
                         Eigen::MatrixXd &reduced) override {
        evaluateProblem(p, state, true);
        const Eigen::VectorXd wide = rhs.template cast<double>();
        Eigen::VectorXd kept;
        matrix->debugDump(true, wide, nullptr, &reduced, &kept);
        // The caller gets the full right-hand side from before the elimination, whereas reduced
        // covers the kept variables only.
        outRhs = wide;
        return true;
    }

    void beginResidualBlock(const T *values, std::int64_t rows, std::int32_t) override {
        // Only the pointer is kept, so the values must stay valid until the last Jacobian block of
        // this residual has been added.
        residual = values;
        residualRows = int(rows);
        blocks.clear();
        largestCols = 0;
        // -1 marks that no width has been seen yet. With largestCols still 0 at the end,
        // endResidualBlock adds nothing.
        smallestCols = -1;
    }

    void addJacobianBlock(const JacobianBlockView<T> &block) override {
        const int r = int(block.rows), c = int(block.cols), v = block.columnOffset;
        // The builder reads the residual of the block's own length only.
        ORVANTA_ASSERT(r == residualRows && v >= 0 && v + c <= rhs.size(), 1409);
        largestCols = std::max(largestCols, c);
        if (smallestCols == -1 || c < smallestCols) smallestCols = c;
        // Blocks lie side by side in the joint matrix in order of arrival: widths 6, 3 and 3 start
        // at columns 0, 6 and 9.
        const int first = blocks.empty() ? 0 : blocks.back().first + blocks.back().cols;
        blocks.push_back({v, c, first});
        // The matrix only grows, and conservativeResize keeps the columns already copied for this
        // residual. It may therefore be larger than the current residual, and entries outside the
        // listed blocks and first r rows are stale.
        if (jacobian.rows() < r || jacobian.cols() < first + c)
            jacobian.conservativeResize(std::max(int(jacobian.rows()), r), std::max(int(jacobian.cols()), first + c));
        const Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> jv(block.values, r,
                                                                                                     c);
        jacobian.block(0, first, r, c) = jv;
        // -Jᵀr by hand: the blocks are a few columns wide, where the general
        // matrix-vector product costs more in its set-up than in the sums.
        // Same order of terms, so the same sums.
        for (int k = 0; k < c; ++k) {
            // With one column J = (2, 3) and residual (1, -1) the sum is 2 - 3 = -1, so rhs rises
            // by 1.
            T sum = T(0);
            for (int row = 0; row < r; ++row) sum += block.values[row * c + k] * residual[row];
            rhs[v + k] -= sum;
        }
    }

    void endResidualBlock() override {
        const int R = residualRows;
        // Equal smallest and largest widths prove that all blocks have that width, without another
        // pass over them.
        const bool uniform3 = smallestCols == 3 && largestCols == 3;
        const bool uniform9 = smallestCols == 9 && largestCols == 9;
        SchurMatrix &m = *matrix;
        // The first matching shape wins. One row with widths 6 and 3 takes the <1, 9> kernel, as 9
        // is only an upper bound there; two rows with the same widths are not uniform and fall
        // through to the general product.
        if (R == 1 && largestCols <= 9 && largestCols > 0)
            accumulateFixedBlockProducts<T, 1, 9>(jacobian, blocks, m);
        else if (R == 2 && uniform3)
            accumulateTwoRowBlockProducts<T>(jacobian, blocks, m);
        else if (R == 3 && uniform3)
            accumulateFixedBlockProducts<T, 3, 3>(jacobian, blocks, m);
        else if (R == 6 && uniform3)
            accumulateFixedBlockProducts<T, 6, 3>(jacobian, blocks, m);
        else if (R == 9 && uniform9)
            accumulateFixedBlockProducts<T, 9, 9>(jacobian, blocks, m);
        else if (R == 15 && largestCols <= 9 && largestCols > 0)
            accumulateFixedBlockProducts<T, 15, 9>(jacobian, blocks, m);
        else if (R == 26 && largestCols <= 9 && largestCols > 0)
            accumulateFixedBlockProducts<T, 26, 9>(jacobian, blocks, m);
        else if (largestCols > 0)
            general.accumulate(jacobian, R, blocks, m);
        residual = nullptr;
    }

    void addHessianBlock(std::int32_t row, std::int32_t col, const T *values, std::int64_t rows,
                         std::int64_t cols) override {
        // addBlock ignores the upper triangle as well; returning here saves the copy below.
        if (row < col) return;
        // The values arrive row by row but BlockView reads column by column, so the assignment
        // reorders them into a reused buffer.
        general.product =
            Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(values, rows, cols);
        matrix->addBlock(row, col, BlockView<T>(general.product.data(), rows, cols));
    }

    void addGradientBlock(std::int32_t offset, const T *values, std::int64_t size) override {
        ORVANTA_ASSERT(offset >= 0 && offset + size <= rhs.size(), 1409);
        // Added with the sign as given, while addJacobianBlock subtracts Jᵀr: the values must
        // already be a contribution to b.
        rhs.segment(offset, size) += Eigen::Map<const Vector>(values, size);
    }

private:
    const T *residual = nullptr;
    int residualRows = 0;
    int largestCols = 0, smallestCols = -1;
    std::vector<JacobianColumns> blocks;
    MatrixX<T> jacobian;
    GeneralBlockProducts<T> general;
    std::unique_ptr<SchurMatrix> matrix;
    // The right-hand side b over all tangent entries, kept and eliminated, in the same order as
    // the matrix.
    Vector rhs;
};

} // namespace

template <class T>
std::unique_ptr<OptimizerBase<T>> buildSchurNormalEquations(std::unique_ptr<SchurMatrix> matrix) {
    // A null matrix selects the dense one in the optimizer's own precision; otherwise ownership of
    // the given matrix passes to the optimizer.
    if (!matrix) matrix = DenseSchurMatrix::create(std::is_same<T, float>::value);
    return std::make_unique<OptimizerSchurRCS<T>>(std::move(matrix));
}

template std::unique_ptr<OptimizerBase<float>> buildSchurNormalEquations(std::unique_ptr<SchurMatrix>);
template std::unique_ptr<OptimizerBase<double>> buildSchurNormalEquations(std::unique_ptr<SchurMatrix>);

} // namespace solver
