/*
 * Takes the two SLAM values a session needs out of the full parameters, as copies independent of
 * them.
 */
#include "api/session/session_slam_settings.h"

#include "parameters/parameters.h"

namespace api {

SessionSlamSettings SessionSlamSettings::fromParameters(const odometry::Parameters &parameters) {
    SessionSlamSettings settings;
    settings.slamEnabled = parameters.slam.useSlam;
    settings.mapSavePath = parameters.slam.mapSavePath;
    return settings;
}

} // namespace api
