/*
 * Puts a Schur system of either scalar type behind one run-time interface: the factory picks the
 * precision once, and from then on each call is forwarded to the system the object holds by value,
 * so two matrices share no state.
 */
#include "solver/own/schur_system.h"

namespace solver {

namespace {

// Virtual methods cannot be templates, so each scalar pairing needs its own override; T fixes the
// system's type, not that of the arguments.
template <class T>
class DenseSchurMatrixImpl final : public SchurMatrix {
public:
    void resize(int size, int keptSize, int nestedSize) override { system.resize(size, keptSize, nestedSize); }
    void setZero() override { system.setZero(); }
    // The block product kernels file the lower triangle only (offsets 6 and 3 arrive as row 6, col
    // 3) and reuse the viewed buffer for the next pair, so the values must be consumed before this
    // returns.
    void addBlock(int row, int col, const BlockView<float> &block) override { system.addBlock(row, col, block); }
    void addBlock(int row, int col, const BlockView<double> &block) override { system.addBlock(row, col, block); }
    // Only assigns a field; no filed block is rescaled here.
    void setDamping(double lambda) override { system.damping = lambda; }
    bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) override { return system.solve(x, rhs); }
    bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) override { return system.solve(x, rhs); }
    bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) override { return system.solve(x, rhs); }
    bool marginalizeRange(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXd &out,
                          Eigen::VectorXd &outRhs) override {
        return system.marginalizeRange(rhs, first, count, out, outRhs);
    }
    bool marginalizeRange(const Eigen::VectorXd &rhs, int first, int count, Eigen::MatrixXd &out,
                          Eigen::VectorXd &outRhs) override {
        return system.marginalizeRange(rhs, first, count, out, outRhs);
    }
    bool marginalizeRange(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXf &out,
                          Eigen::VectorXf &outRhs) override {
        return system.marginalizeRange(rhs, first, count, out, outRhs);
    }
    void debugDump(bool useDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *hessian, Eigen::MatrixXd *schur,
                   Eigen::VectorXd *kept) override {
        system.debugDump(useDamping, rhs, hessian, schur, kept);
    }

private:
    SchurSystem<T> system;
};

} // namespace

std::unique_ptr<SchurMatrix> DenseSchurMatrix::create(bool singlePrecision) {
    if (singlePrecision) return std::make_unique<DenseSchurMatrixImpl<float>>();
    return std::make_unique<DenseSchurMatrixImpl<double>>();
}

} // namespace solver
