/*
 * Fills an IcpSettings from the parameters; fields the copy does not set keep their defaults.
 */
#include "slam/registration/icp_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

IcpSettings readIcpSettings(const odometry::Parameters &parameters) {
    IcpSettings s;
    parameters::copyIcpSettings(s, parameters);
    return s;
}

} // namespace slam
