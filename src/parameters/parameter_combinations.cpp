#include "parameters/parameter_combinations.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace parameters {

void checkParameterCombinations(const odometry::Parameters &record) {
    const odometry::ParametersSlam &slam = record.slam;
    // The asynchronous sliding-window channel is as long as the pending-result
    // limit when results are taken as soon as they are ready; 0 cannot work.
    if (slam.useAft && slam.useSlam && slam.asyncSlam && slam.slamResultsWhenReady && slam.maxPendingSlamResults == 0) {
        util::throwError("slam.useAft with slam.useSlam, slam.asyncSlam and slam.slamResultsWhenReady requires "
                         "slam.maxPendingSlamResults > 0");
    }
    // The sliding window keeps as many key frames as the pose trail; it needs one.
    if (slam.useAft && record.core.cameraTrailLength < 1) {
        util::throwError("slam.useAft requires odometry.cameraTrailLength >= 1");
    }
    // Stationary averaging hands its result to the stationary prediction mode.
    if (record.core.useStationaryImuAveraging && !record.core.useStationaryPrediction) {
        util::throwError("odometry.useStationaryImuAveraging requires odometry.useStationaryPrediction");
    }
}

} // namespace parameters
