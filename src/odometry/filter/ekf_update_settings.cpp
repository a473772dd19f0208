#include "odometry/filter/ekf_update_settings.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace odometry {

EKFUpdateSettings::EKFUpdateSettings(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    useJosephForm = core.ekfUpdateVariant;
    stationaryUpdateVariance = core.zeroVelocityStd;
    stationaryGyroBiasVariance = core.stationaryGyroBiasStd;
    stationaryImuAveraging = core.useStationaryImuAveraging;
    stationaryFreezePropagation = core.useStationaryPrediction;
    gyroscopeBiasMeanReversion = core.gyroBiasDecayRate;
    initialZeroVelocityVariance = core.initialVelocityPriorVariance;
    initialZeroVelocityTimeConstant = core.initialVelocityPriorTimeConstant;
    initialZeroVelocityInterval = core.initialVelocityPriorInterval;
    initialZeroVelocityDuration = core.initialVelocityPriorDuration;
    gravity = core.gravity;
    imuForward = Eigen::Vector3d(parameters.imuForward[0], parameters.imuForward[1], parameters.imuForward[2]);
    ORVANTA_ASSERT(!stationaryImuAveraging || stationaryFreezePropagation, 686);
}

} // namespace odometry
