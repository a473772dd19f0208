// The record's names of the base's settings.

#include "slam/pipeline/sync_slam_base_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

SyncSlamBaseSettings SyncSlamBaseSettings::fromParameters(const odometry::Parameters &parameters) {
    SyncSlamBaseSettings settings;
    parameters::copySyncSlamBaseSettings(settings, parameters);
    return settings;
}

} // namespace slam
