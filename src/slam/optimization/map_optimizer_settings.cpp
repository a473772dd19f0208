#include "slam/optimization/map_optimizer_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

MapOptimizerSettings readMapOptimizerSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    MapOptimizerSettings s;
    parameters::copyMapOptimizerSettings(s, parameters);
    s.iterations = static_cast<std::int32_t>(p.mapOptimizerIterations);
    // The sliding window adjusts once per frame over a short window that
    // forgets what the frames before it showed of the extrinsics.
    if (p.useAft) {
        s.extrinsicStepTranslationSigma = p.optimizeCameraTranslation ? p.extrinsicStepSigma : 0.0f;
        s.extrinsicStepRotationSigma = p.optimizeCameraRotation ? p.extrinsicStepRotationSigma : 0.0f;
    }
    return s;
}

} // namespace slam
