/*
 * Copies the one parameter that the progress report needs, so the settings keep no reference to
 * the parameters.
 */
#include "replay/session/replay_progress_settings.h"

#include "parameters/parameters.h"

namespace replay {

ReplayProgressSettings ReplayProgressSettings::fromParameters(const odometry::Parameters &parameters) {
    ReplayProgressSettings settings;
    settings.mapEventsCounted = parameters.slam.useSlam;
    return settings;
}

} // namespace replay
