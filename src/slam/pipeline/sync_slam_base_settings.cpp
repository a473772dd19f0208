// The record's names of the base's settings.

#include "slam/pipeline/sync_slam_base_settings.h"

#include "parameters/parameters.h"

namespace slam {

SyncSlamBaseSettings SyncSlamBaseSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    SyncSlamBaseSettings settings;
    settings.localBaEnabled = slam.useLocalBa;
    settings.alwaysGlobalBa = slam.globalBaOnly;
    settings.localBaWindowKeyFrames = slam.localBaKeyFrames;
    settings.localBaAnchorReuse = slam.localBaStride;
    settings.calibrationResultPath = slam.calibrationResultPath;
    return settings;
}

} // namespace slam
