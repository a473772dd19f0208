/*
 * Maps the parameter record to the control's settings: plain copies first, then the fields that
 * need a conversion.
 */
#include "odometry/control/control_settings.h"

#include "parameters/settings_copies.h"

namespace odometry {

ControlSettings ControlSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    ControlSettings s;
    parameters::copyControlSettings(s, parameters);
    s.gyroAnomalyFilterCount = static_cast<int>(core.gyroAnomalyCount);
    s.accAnomalyFilterCount = static_cast<int>(core.accAnomalyCount);
    // The map only views the array, column by column; the assignment copies it.
    s.imuToOutput = Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());
    return s;
}

} // namespace odometry
