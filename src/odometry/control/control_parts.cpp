#include "odometry/control/control_parts.h"

#include "odometry/backend/session.h"

#include "util/base/error.h"

namespace odometry {

ControlParts ControlParts::standard() {
    // The sliding-window back end registers here once it joins the engine.
    ControlParts parts;
    parts.buildImuAnomalyFilter = [](double threshold, int count) {
        if (count < 0) util::throwError("An IMU anomaly filter cannot hold back %d samples.", count);
        return ImuAnomalyFilter::build(threshold, static_cast<std::size_t>(count));
    };
    parts.buildMagnetometerState = [](const Parameters &parameters) { return MagnetometerState::build(parameters); };
    parts.buildBarometer = [](const Parameters &parameters, bool useAhrs) {
        return Barometer::build(parameters, useAhrs);
    };
    parts.buildFilterSession = [](const Parameters &parameters, Barometer *barometer) {
        return Session::build(parameters, barometer);
    };
    parts.rebuildFilterSession = [](std::unique_ptr<EkfBackEnd> old, Barometer *barometer, bool keepPose) {
        return Session::resetFrom(std::move(old), barometer, keepPose);
    };
    return parts;
}

} // namespace odometry
