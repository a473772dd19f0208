#include "odometry/control/control_parts.h"

namespace odometry {

ImuAnomalyFilter::~ImuAnomalyFilter() = default;
MagnetometerState::~MagnetometerState() = default;
Barometer::~Barometer() = default;

ControlParts ControlParts::standard() {
    // The auxiliary-sensor models and the back ends register here as they
    // join the engine.
    return ControlParts();
}

} // namespace odometry
