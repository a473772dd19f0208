/*
 * Builds the online calibration validator's settings: the shared copy routine runs first, then the
 * calibration text and the fixed cameras are set on top, the camera list replacing whatever it
 * held.
 */
#include "slam/pipeline/calibration_validator_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

CalibrationValidatorSettings CalibrationValidatorSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    CalibrationValidatorSettings settings;
    parameters::copyCalibrationValidatorSettings(settings, parameters);
    settings.calibrationJson = parameters.calibrationJson;
    settings.fixedCameraIds.assign(slam.bundleAdjustmentCameras.begin(), slam.bundleAdjustmentCameras.end());
    return settings;
}

} // namespace slam
