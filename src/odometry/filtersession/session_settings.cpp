/*
 * Fills SessionSettings from the parameter record: a bulk copy first, then three integer fields
 * that need a cast, two of them from parameters with different names.
 */
#include "odometry/filtersession/session_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace odometry {

SessionSettings SessionSettings::fromParameters(const Parameters &parameters) {
    const auto &core = parameters.core;
    SessionSettings s;
    parameters::copySessionSettings(s, parameters);
    s.cameraTrailLength = static_cast<int>(core.cameraTrailLength);
    s.visualUpdateFrameInterval = static_cast<int>(core.visualUpdateEveryNthFrame);
    s.ekfInitReportedTrackCount = static_cast<int>(core.visualUpdateMaxAccepted);
    return s;
}

} // namespace odometry
