#ifndef ORVANTA_AFT_MARGINALISATION_KEY_FRAME_REMOVAL_SETTINGS_H
#define ORVANTA_AFT_MARGINALISATION_KEY_FRAME_REMOVAL_SETTINGS_H

// What the components that take a key frame out of a sliding-window map while
// keeping its information read of the parameters, copied at construction.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace aft::mapCullingHelpers {

// The map optimiser's adapter type for the own solver: only it marginalises.
constexpr int OWN_SOLVER_ADAPTER_TYPE = 2;

struct VioFactorRecovererSettings {
    // Solver iterations of the optional optimisation before recovery.
    std::uint32_t iterations = 1;
    // The optimisation's initial damping: the copy is close to optimal.
    float initialDamping = 1e-4f;
    // w: VIO factors in the copy are divided by 4w and the new one is
    // multiplied by it, so that 0.25 leaves them as they are.
    float uncertaintyScale = 0.25f;
    float marginalizationEpsilon = 1e-6f;
};

struct MarginalizerSettings {
    float marginalizationEpsilon = 1e-8f;
    // The simple marginaliser's prior is conditioned on the window's gauge.
    bool gaugeFreePrior = false;
    // The simple marginaliser eliminates the map points its two key frames
    // share together with the leaving one, so that the leaving key frame's
    // view of the scene reaches the prior.
    bool mapPoints = false;
    // The simple marginaliser linearises the leaving key frame's factors at
    // the linearisation point of the prior over it.
    bool firstEstimates = false;
};

VioFactorRecovererSettings readVioFactorRecovererSettings(const odometry::Parameters &parameters);
MarginalizerSettings readMarginalizerSettings(const odometry::Parameters &parameters);

} // namespace aft::mapCullingHelpers

#endif
