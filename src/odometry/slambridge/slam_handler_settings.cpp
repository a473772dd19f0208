#include "odometry/slambridge/slam_handler_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace odometry {

SlamHandlerSettings SlamHandlerSettings::fromParameters(const Parameters &parameters) {
    const auto &slam = parameters.slam;
    const auto &tracker = parameters.tracker;
    SlamHandlerSettings s;
    s.candidateInterval = static_cast<int>(slam.keyframeCandidateInterval);
    s.candidateCount = static_cast<int>(slam.keyframeCandidateWindow);
    s.delayFrames = static_cast<int>(slam.delayFrames);
    s.waitForResultsFrames = static_cast<int>(slam.waitForResultsFrames);
    s.maxPendingResults = static_cast<int>(slam.maxPendingSlamResults);
    parameters::copySlamHandlerSettings(s, parameters);
    // A loaded fixed map, or feedback asked for without one, corrects the
    // filter by the chosen update mode (the track store reads the same two).
    s.correctsFilter = (slam.fixedMap || slam.slamVioFeedback) && slam.slamVioUpdateMode != 0;
    s.absoluteReference = slam.fixedMap || slam.useLandmarks || slam.useAbsolutePosePrior;
    s.candidateDepth = tracker.slamDepthPointCloud && (tracker.depthPointCloud || tracker.undistortImages);
    return s;
}

} // namespace odometry
