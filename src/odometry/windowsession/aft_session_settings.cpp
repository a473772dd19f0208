/*
 * Builds the session's settings: the shared copy helper runs first, then the lidar kind and the
 * worker flag are set over its result.
 */
#include "odometry/windowsession/aft_session_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace odometry {

AftSessionSettings AftSessionSettings::fromParameters(const Parameters &parameters) {
    AftSessionSettings s;
    parameters::copyAftSessionSettings(s, parameters);
    s.lidarKind = static_cast<int>(parameters.core.lidarIndex);
    s.slamOnWorker = parameters.slam.useSlam && parameters.slam.asyncSlam;
    return s;
}

} // namespace odometry
