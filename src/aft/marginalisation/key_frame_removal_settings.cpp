/*
 * Copies the marginalisation options out of the parameter set by value, so a later change to the
 * parameters does not reach a structure already filled.
 */
#include "aft/marginalisation/key_frame_removal_settings.h"

#include "parameters/parameters.h"

namespace aft::mapCullingHelpers {

VioFactorRecovererSettings readVioFactorRecovererSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    // The initial damping has no parameter here and keeps its default of 1e-4.
    VioFactorRecovererSettings s;
    s.iterations = p.vioFactorIterations;
    s.uncertaintyScale = p.vioFactorTolerance;
    s.marginalizationEpsilon = p.vioFactorMarginalizationEpsilon;
    return s;
}

MarginalizerSettings readMarginalizerSettings(const odometry::Parameters &parameters) {
    // Every default is overwritten below; the full marginaliser reads only the epsilon, the simple
    // one all four.
    MarginalizerSettings s;
    s.marginalizationEpsilon = parameters.slam.marginalizationEpsilon;
    s.gaugeFreePrior = parameters.slam.gaugeFreeMarginalPrior;
    s.mapPoints = parameters.slam.marginalPriorMapPoints;
    s.firstEstimates = parameters.slam.marginalPriorFirstEstimates;
    return s;
}

} // namespace aft::mapCullingHelpers
