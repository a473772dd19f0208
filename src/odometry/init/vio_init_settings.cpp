/*
 * Fills the initialisation's settings from the full parameters. The shared copy routine runs
 * first, then the vector settings are turned from plain numbers into Eigen vectors, the optional
 * ones through a length check.
 */
#include "odometry/init/vio_init_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

#include <vector>

namespace odometry {
namespace {

// Optional vector settings take effect only with exactly three values.
std::optional<Eigen::Vector3d> threeValues(const std::vector<double> &values) {
    // An empty list, or one of two or four values, counts as not set.
    if (values.size() != 3) return std::nullopt;
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

} // namespace

VioInitSettings VioInitSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    VioInitSettings s;
    parameters::copyVioInitSettings(s, parameters);
    // Map reads three consecutive doubles without checking a length.
    s.imuForward = Eigen::Map<const Eigen::Vector3d>(parameters.imuForward.data());
    s.magnetometerOffset = threeValues(core.initialMagnetometerBias);
    s.fixedPosition = threeValues(core.initialPosition);
    s.fixedVelocity = threeValues(core.initialVelocity);
    return s;
}

} // namespace odometry
