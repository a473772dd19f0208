#include "aft/marginalisation/marginal_prior_finalisation.h"

#include <Eigen/Cholesky>

#include <cmath>

namespace aft {

bool finalizeMarginalPrior(slam::MarginalPrior &prior) {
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

} // namespace aft
