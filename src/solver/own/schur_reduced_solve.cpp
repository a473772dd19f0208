/*
 * Solves the damped system in three stages: reduce folds the eliminated variables into the kept
 * ones, an LDLT factorisation solves the dense remainder, and backsubstitute recovers the
 * eliminated part. The stages pass data through keptVector and eliminatedVector, which start as
 * the right-hand side and end as the solution, so their order is fixed. debugDump runs the same
 * solve to expose its intermediate results.
 */
#include "solver/own/schur_system.h"

#include <cmath>

namespace solver {

namespace {

template <class T>
bool isValidVectorOf(const VectorX<T> &v) {
    // NaN is tested first because comparisons with it would make the maximum unreliable. An empty
    // vector counts as valid and must skip maxCoeff, which needs at least one entry. In single
    // precision no finite value reaches 1e100, so only NaN and infinity fail.
    if (v.hasNaN()) return false;
    return v.size() == 0 || double(v.cwiseAbs().maxCoeff()) <= 1e100;
}

} // namespace

bool isValidVector(const Eigen::VectorXf &v) { return isValidVectorOf(v); }
bool isValidVector(const Eigen::VectorXd &v) { return isValidVectorOf(v); }

template <class T>
template <class X, class U>
bool SchurSystem<T>::solve(VectorX<X> &x, const VectorX<U> &rhs) {
    // Both lengths are checked before anything is written.
    ORVANTA_ASSERT(rhs.size() == size && x.size() == size, SCHUR_VECTOR_LENGTH_MISMATCH);
    if (!reduce(rhs)) return false;
    // An empty kept part has no pivot: only the back-substitution remains.
    if (keptSize > 0) {
        keptLdlt.compute(schurMatrix);
        if (keptLdlt.info() != Eigen::Success) return false;
        // A negative pivot means the reduced matrix is indefinite. Zero pivots pass: D = (4, 0)
        // goes on to the solve, D = (4, -1) is refused.
        if (keptLdlt.vectorD().minCoeff() < T(0)) return false;
        keptLdlt.solveInPlace(keptVector);
    }
    // From here on x is modified even if the call returns false: a failed back-substitution leaves
    // the new head beside the old tail.
    x.head(keptSize) = keptVector.template cast<X>();
    if (!backsubstitute(T(damping))) return false;
    x.tail(size - keptSize) = eliminatedVector.template cast<X>();
    return isValidVector(x);
}

template <class T>
void SchurSystem<T>::debugDump(bool useDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *hessian,
                               Eigen::MatrixXd *schur, Eigen::VectorXd *kept) {
    const int e = int(coupling.rows());
    const int n = keptSize + e;
    if (hessian) {
        const Eigen::MatrixXd couplingCopy = coupling.template cast<double>();
        const Eigen::MatrixXd keptCopy = keptMatrix.template cast<double>();
        hessian->setZero(n, n);
        // keptMatrix holds only blocks below the diagonal, since addBlock sends diagonal ones to
        // the store. Adding the transpose therefore mirrors them without doubling anything.
        hessian->topLeftCorner(keptSize, keptSize) = keptCopy + keptCopy.transpose();
        hessian->bottomLeftCorner(e, keptSize) = couplingCopy;
        hessian->topRightCorner(keptSize, e) = couplingCopy.transpose();
        store.forEachStoredBlock([&](int key, const auto &block) {
            // The stored blocks never carry the damping, so the dumped Hessian is undamped
            // whatever useDamping says.
            hessian->block(key, key, block.rows(), block.cols()) = block.template cast<double>();
        });
    }
    if (!schur && !kept) return;
    // The damping comes back also when a caller error throws from the solve.
    struct DampingRestorer {
        double &damping;
        const double value;
        ~DampingRestorer() { damping = value; }
    } restorer{damping, damping};
    if (!useDamping) damping = 0;
    Eigen::VectorXd scratch = Eigen::VectorXd::Zero(n);
    // Run for what it leaves in schurMatrix and keptVector; scratch only satisfies the length
    // check, as n equals size.
    solve(scratch, rhs);
    if (schur) *schur = schurMatrix.template cast<double>();
    if (kept) *kept = keptVector.template cast<double>();
}

#define ORVANTA_SCHUR_SOLVE(T, X, U) template bool SchurSystem<T>::solve<X, U>(VectorX<X> &, const VectorX<U> &);
// The arguments are the precision of the matrix, of the step and of the right-hand side.
ORVANTA_SCHUR_SOLVE(float, double, float)
ORVANTA_SCHUR_SOLVE(float, double, double)
ORVANTA_SCHUR_SOLVE(float, float, float)
ORVANTA_SCHUR_SOLVE(double, double, float)
ORVANTA_SCHUR_SOLVE(double, double, double)
ORVANTA_SCHUR_SOLVE(double, float, float)
#undef ORVANTA_SCHUR_SOLVE
template void SchurSystem<float>::debugDump(bool, const Eigen::VectorXd &, Eigen::MatrixXd *, Eigen::MatrixXd *,
                                            Eigen::VectorXd *);
template void SchurSystem<double>::debugDump(bool, const Eigen::VectorXd &, Eigen::MatrixXd *, Eigen::MatrixXd *,
                                             Eigen::VectorXd *);

} // namespace solver
