/*
 * Fills the settings from the SLAM parameters through one shared copy routine, starting from the
 * struct's default values.
 */
#include "reconstruction/fusion/fusion_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace reconstruction {

FusionSettings FusionSettings::fromParameters(const odometry::ParametersSlam &slam) {
    FusionSettings settings;
    parameters::copyFusionSettings(settings, slam);
    return settings;
}

} // namespace reconstruction
