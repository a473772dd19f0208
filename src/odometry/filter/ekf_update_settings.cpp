/*
 * Fills the settings from the parameter record, converts the forward axis separately, and only
 * then checks the averaging flags, which the copy must have set.
 */
#include "odometry/filter/ekf_update_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"

namespace odometry {

EKFUpdateSettings::EKFUpdateSettings(const Parameters &parameters) {
    parameters::copyEKFUpdateSettings(*this, parameters);
    imuForward = Eigen::Vector3d(parameters.imuForward[0], parameters.imuForward[1], parameters.imuForward[2]);
    ORVANTA_ASSERT(!stationaryImuAveraging || stationaryFreezePropagation, 686);
}

} // namespace odometry
