/*
 * Copies the three parameters that steer the input visualization, so that changing them later does
 * not affect settings already made.
 */
#include "api/inputs/visualization_settings.h"

#include "parameters/parameters.h"

namespace api {

VisualizationSettings VisualizationSettings::fromParameters(const odometry::Parameters &parameters) {
    VisualizationSettings settings;
    settings.stereo = parameters.tracker.useStereo;
    settings.slamEnabled = parameters.slam.useSlam;
    settings.pairLayout = parameters.core.visualizationMode;
    return settings;
}

} // namespace api
