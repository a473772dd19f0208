// The record's names of the pipeline's settings.

#include "slam/pipeline/slam_pipeline_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

SlamPipelineSettings SlamPipelineSettings::fromParameters(const odometry::Parameters &parameters) {
    SlamPipelineSettings settings;
    parameters::copySlamPipelineSettings(settings, parameters);
    // Map reads the 16 doubles column by column, Eigen's default order, and the assignment copies
    // them, so the settings keep no pointer into parameters.
    settings.outputTransform = Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());
    return settings;
}

} // namespace slam
