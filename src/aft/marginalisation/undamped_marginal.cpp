#include "aft/marginalisation/undamped_marginal.h"

#include "solver/marginalisation/marginal_prior_finalisation.h"

#include <Eigen/Core>

namespace aft {

namespace {
// Of what the factors put on a kept coordinate before elimination, the
// share below which the marginal's information is rounding (a little above
// double precision).
constexpr double ROUNDING_SHARE = 1e-13;
} // namespace

bool undampedMarginalPrior(slam::MapOptimizer &optimizer, slam::Map &map, const slam::MapSlice &slice,
                           const std::vector<slam::VariableId> &keep, slam::MapOptimizer::KeptPriors keptPriors,
                           const solver::MarginalPrior &damped, double damping, solver::MarginalPrior &out,
                           const std::function<void(solver::MarginalPrior &)> &condition) {
    if (!optimizer.marginalize(map, slice, keep, 0.0f, out, keptPriors)) return false;
    if (out.matrix.rows() != damped.matrix.rows() || out.matrix.cols() != damped.matrix.cols()) return false;
    // The damping scales the diagonal by 1 + damping, so the damped marginal
    // tells what the factors put on each kept coordinate: the unit in which
    // that coordinate's rounding is measured.
    const bool scaled = damping > 0 && out.matrix.size() > 0;
    const Eigen::VectorXd reference =
        scaled ? Eigen::VectorXd((damped.matrix.diagonal() - out.matrix.diagonal()).cwiseAbs() / damping)
               : Eigen::VectorXd();
    if (condition) condition(out);
    if (!scaled) return finalizeSemidefiniteMarginalPrior(out, 0.0);
    return finalizeSemidefiniteMarginalPrior(out, reference, ROUNDING_SHARE);
}

} // namespace aft
