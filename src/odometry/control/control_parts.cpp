#include "odometry/control/control_parts.h"

#include "util/error.h"

namespace odometry {

ControlParts ControlParts::standard() {
    // The back ends register here as they join the engine.
    ControlParts parts;
    parts.buildImuAnomalyFilter = [](double threshold, int count) {
        if (count < 0) util::throwError("An IMU anomaly filter cannot hold back %d samples.", count);
        return ImuAnomalyFilter::build(threshold, static_cast<std::size_t>(count));
    };
    parts.buildMagnetometerState = [](const Parameters &parameters) { return MagnetometerState::build(parameters); };
    parts.buildBarometer = [](const Parameters &parameters, bool useAhrs) {
        return Barometer::build(parameters, useAhrs);
    };
    return parts;
}

} // namespace odometry
