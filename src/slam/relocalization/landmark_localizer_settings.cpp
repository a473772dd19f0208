/*
 * Maps two SLAM parameters onto the localiser's settings; landmarkLocalizationInterval serves here
 * as the count of consecutive failures before a reset.
 */
#include "slam/relocalization/landmark_localizer_settings.h"

#include "parameters/parameters.h"

namespace slam {

LandmarkLocalizerSettings readLandmarkLocalizerSettings(const odometry::ParametersSlam &parameters) {
    LandmarkLocalizerSettings settings;
    settings.minObservations = parameters.landmarkMinObservations;
    settings.failuresBeforeReset = parameters.landmarkLocalizationInterval;
    return settings;
}

} // namespace slam
