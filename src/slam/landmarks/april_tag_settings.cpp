/*
 * Copies the tag settings out of the parameters; members left unset by the copy keep their
 * defaults.
 */
#include "slam/landmarks/april_tag_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

AprilTagSettings AprilTagSettings::read(const odometry::Parameters &parameters) {
    AprilTagSettings s;
    parameters::copyAprilTagSettings(s, parameters);
    return s;
}

} // namespace slam
