#include "slam/pipeline/calibration_validator_settings.h"

#include "parameters/parameters.h"

namespace slam {

CalibrationValidatorSettings CalibrationValidatorSettings::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    CalibrationValidatorSettings settings;
    settings.resultPath = slam.calibrationResultPath;
    settings.calibrationJson = parameters.calibrationJson;
    settings.capacity = slam.calibrationValidationSlots;
    settings.minInterval = slam.calibrationValidationInterval;
    settings.minMultiCameraObservations = slam.calibrationValidationMinCount;
    settings.minSpeed = slam.calibrationValidationMinRate;
    settings.minSamples = slam.calibrationValidationMinSamples;
    settings.keptFraction = slam.calibrationValidationQuantile;
    settings.mode = slam.calibrationValidationMode;
    settings.fixedCameraIds.assign(slam.bundleAdjustmentCameras.begin(), slam.bundleAdjustmentCameras.end());
    return settings;
}

} // namespace slam
