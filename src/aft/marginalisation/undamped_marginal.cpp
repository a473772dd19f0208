#include "aft/marginalisation/undamped_marginal.h"

#include "aft/marginalisation/marginal_prior_finalisation.h"

#include <Eigen/Core>

namespace aft {

namespace {
// Of what the factors put on the kept key frames before elimination, the
// share below which their difference is rounding (a little above double
// precision).
constexpr double ROUNDING_SHARE = 1e-13;
} // namespace

bool undampedMarginalPrior(slam::MapOptimizer &optimizer, slam::Map &map, const slam::MapSlice &slice,
                           const std::vector<slam::VariableId> &keep, slam::MapOptimizer::KeptPriors keptPriors,
                           const slam::MarginalPrior &damped, double damping, slam::MarginalPrior &out,
                           const std::function<void(slam::MarginalPrior &)> &condition) {
    if (!optimizer.marginalize(map, slice, keep, 0.0f, out, keptPriors)) return false;
    if (out.matrix.rows() != damped.matrix.rows() || out.matrix.cols() != damped.matrix.cols()) return false;
    // The damping's share of the damped marginal is the damping times what
    // the factors put on each kept coordinate.
    double level = 0.0;
    if (damping > 0 && out.matrix.size() > 0) {
        level = ROUNDING_SHARE * (damped.matrix.diagonal() - out.matrix.diagonal()).cwiseAbs().maxCoeff() / damping;
    }
    if (condition) condition(out);
    return finalizeSemidefiniteMarginalPrior(out, level);
}

} // namespace aft
