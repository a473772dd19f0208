#include "parameters/parameter_combinations.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace parameters {

void checkParameterCombinations(const odometry::Parameters &record) {
    const odometry::ParametersSlam &slam = record.slam;
    // The SLAM side tries loops on every n-th step: n divides its step count.
    if (slam.useAft && slam.useSlam && slam.slamStepInterval == 0) {
        util::throwError("slam.useAft with slam.useSlam requires slam.slamStepInterval > 0");
    }
    // The sliding window keeps as many key frames as the pose trail; it needs one.
    if (slam.useAft && record.core.cameraTrailLength < 1) {
        util::throwError("slam.useAft requires odometry.cameraTrailLength >= 1");
    }
    // The sliding-window estimator has no landmarks, loaded maps or ICP;
    // refused here rather than at the first sample, when it is built.
    if (slam.useAft && slam.useLandmarks) util::throwError("slam.useAft does not support slam.useLandmarks");
    if (slam.useAft && !slam.mapLoadPath.empty()) util::throwError("slam.useAft does not support slam.mapLoadPath");
    if (slam.useAft && slam.icpEnabled) util::throwError("slam.useAft does not support slam.icpEnabled");
    // Tracking every frame by descriptors leaves the window without a single
    // output; refused rather than running to the end with nothing.
    if (slam.useAft && record.tracker.trackAllFrames) {
        util::throwError("slam.useAft does not support tracker.trackAllFrames");
    }
    // The online calibration validator needs room for a sample, and its kept
    // fraction must keep at least one of the fewest samples it scores (two:
    // a single sample is written as it is).
    if (!slam.calibrationResultPath.empty()) {
        if (slam.calibrationValidationSlots == 0) {
            util::throwError("slam.calibrationResultPath requires slam.calibrationValidationSlots > 0");
        }
        const double scoredSamples = std::max(2.0, static_cast<double>(slam.calibrationValidationMinSamples));
        if (!(std::floor(scoredSamples * slam.calibrationValidationQuantile) >= 1.0)) {
            util::throwError(
                "slam.calibrationValidationQuantile keeps no sample of slam.calibrationValidationMinSamples");
        }
    }
    // Stationary averaging hands its result to the stationary prediction mode.
    if (record.core.useStationaryImuAveraging && !record.core.useStationaryPrediction) {
        util::throwError("odometry.useStationaryImuAveraging requires odometry.useStationaryPrediction");
    }
}

} // namespace parameters
