/*
 * Copies the multi-way settings out of the parameters and then checks the fragment size, so a
 * caller gets either at least 1 or an exception.
 */
#include "slam/registration/multiway_registration_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"

namespace slam {

MultiwayRegistrationSettings readMultiwayRegistrationSettings(const odometry::Parameters &parameters) {
    MultiwayRegistrationSettings s;
    parameters::copyMultiwayRegistrationSettings(s, parameters);
    if (s.fragmentSize == 0) util::throwError("multiwaySegmentKeyFrames must be at least 1 for multiway registration.");
    return s;
}

} // namespace slam
