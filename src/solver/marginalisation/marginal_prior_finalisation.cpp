#include "solver/marginalisation/marginal_prior_finalisation.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <cmath>

namespace solver {

bool finalizeMarginalPrior(MarginalPrior &prior) {
    const Eigen::Index n = prior.matrix.rows();
    if (n < 1 || prior.matrix.cols() != n || prior.vector.size() != n) return false;

    // In place: the factor overwrites the lower triangle. A matrix that is not
    // positive definite stops the factorisation early, leaving later columns
    // as they were; such a partial factor can look finite and small, so its
    // own report and the factor's diagonal are both checked.
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> cholesky(prior.matrix);
    bool factorised = cholesky.info() == Eigen::Success;
    for (Eigen::Index i = 0; i < n && factorised; ++i) {
        const double d = prior.matrix(i, i);
        factorised = std::isfinite(d) && d > 0;
    }

    prior.matrix.triangularView<Eigen::Lower>().solveInPlace(prior.vector);
    prior.vector *= -1.0;
    prior.matrix.transposeInPlace();
    prior.matrix.triangularView<Eigen::StrictlyLower>().setZero();

    if (!factorised) return false;
    if (prior.vector.hasNaN() || prior.matrix.hasNaN()) return false;
    const double largest = std::max(prior.matrix.cwiseAbs().maxCoeff(), prior.vector.cwiseAbs().maxCoeff());
    if (!(largest <= LARGEST_PRIOR_COEFFICIENT)) return false;
    prior.form = 1;
    return true;
}

namespace {

// U = Λ^½·Vᵀ·D over the eigenpairs of D⁻¹·H·D⁻¹ above the level, made upper
// triangular; r0 = -Λ^-½·Vᵀ·D⁻¹·b.
bool finalizeScaled(MarginalPrior &prior, const Eigen::VectorXd &scale, double level) {
    const Eigen::Index n = prior.matrix.rows();
    if (n < 1 || prior.matrix.cols() != n || prior.vector.size() != n || scale.size() != n) return false;
    if (prior.vector.hasNaN() || prior.matrix.triangularView<Eigen::Lower>().toDenseMatrix().hasNaN()) return false;
    const Eigen::VectorXd inverse = scale.cwiseInverse();
    const Eigen::MatrixXd lower = prior.matrix.triangularView<Eigen::Lower>();
    const Eigen::MatrixXd scaled = inverse.asDiagonal() * lower * inverse.asDiagonal();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scaled, Eigen::ComputeEigenvectors);
    if (eigen.info() != Eigen::Success) return false;
    const Eigen::VectorXd &values = eigen.eigenvalues(); // ascending
    const double largest = values(n - 1);
    const double floor = std::max(level, 0.0);
    if (!std::isfinite(largest) || !(largest > floor)) return false;
    const Eigen::MatrixXd &vectors = eigen.eigenvectors();
    const Eigen::VectorXd scaledVector = inverse.cwiseProduct(prior.vector);
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd r = Eigen::VectorXd::Zero(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!(values(i) > floor)) continue;
        const double root = std::sqrt(values(i));
        u.row(i) = root * vectors.col(i).cwiseProduct(scale).transpose();
        r(i) = -vectors.col(i).dot(scaledVector) / root;
    }
    // Turned upper triangular like a Cholesky factor (QR: UᵀU and Uᵀr are kept).
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(u);
    r = qr.householderQ().transpose() * r;
    u = qr.matrixQR().triangularView<Eigen::Upper>();
    if (u.hasNaN() || r.hasNaN()) return false;
    const double coefficient = std::max(u.cwiseAbs().maxCoeff(), r.cwiseAbs().maxCoeff());
    if (!(coefficient <= LARGEST_PRIOR_COEFFICIENT)) return false;
    prior.matrix = u;
    prior.vector = r;
    prior.form = 1;
    return true;
}

} // namespace

bool finalizeSemidefiniteMarginalPrior(MarginalPrior &prior, double smallestInformation) {
    return finalizeScaled(prior, Eigen::VectorXd::Ones(prior.matrix.rows()), smallestInformation);
}

bool finalizeSemidefiniteMarginalPrior(MarginalPrior &prior, const Eigen::VectorXd &reference, double smallestShare) {
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(reference.size());
    for (Eigen::Index i = 0; i < reference.size(); ++i) {
        if (std::isfinite(reference(i)) && reference(i) > 0) scale(i) = std::sqrt(reference(i));
    }
    return finalizeScaled(prior, scale, smallestShare);
}

} // namespace solver
