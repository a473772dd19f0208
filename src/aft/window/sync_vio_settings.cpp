// The record's names of the VIO side's settings.

#include "aft/window/sync_vio_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"

#include <algorithm>
#include <vector>

namespace aft {
namespace {

// Only a list of exactly three values is an offset.
Eigen::Vector3f offsetOf(const std::vector<double> &values) {
    if (values.size() != 3) return Eigen::Vector3f::Zero();
    return Eigen::Vector3d(values[0], values[1], values[2]).cast<float>();
}

std::uint32_t countOf(std::int32_t value) { return static_cast<std::uint32_t>(std::max<std::int32_t>(value, 0)); }

} // namespace

SyncVioSettings SyncVioSettings::fromParameters(const odometry::Parameters &parameters) {
    SyncVioSettings settings;
    parameters::copySyncVioSettings(settings, parameters);
    // A record filled from configuration text has been checked already; one
    // built in code may not have been.
    if (settings.exchangeInterval < 1) util::throwError("slam.slamExchangeInterval must be at least 1, got 0.");
    settings.levelWhileStanding = !parameters.slam.slamWithoutImu;
    settings.gyroscopeOffset = offsetOf(parameters.core.initialGyroBias);
    settings.accelerometerOffset = offsetOf(parameters.core.initialAccBias);
    return settings;
}

odometry::Parameters vioSideParameters(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    odometry::ParametersSlam &slam = copy.slam;
    slam.descriptorFeatureCount = 0;
    slam.useSlidingWindowSolver = true;
    slam.localBaKeyFrames = countOf(parameters.core.cameraTrailLength);
    slam.mapOptimizerIterations = slam.vioOptimizerIterations;
    slam.singlePrecisionSolver = slam.vioSinglePrecisionSolver;
    slam.mapOptimizerInitialLambda = slam.vioOptimizerInitialLambda;
    return copy;
}

} // namespace aft
