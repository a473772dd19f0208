#include "odometry/windowsession/aft_session_settings.h"

#include "parameters/parameters.h"

namespace odometry {

AftSessionSettings AftSessionSettings::fromParameters(const Parameters &parameters) {
    AftSessionSettings s;
    s.externalPoseStateEnabled = parameters.core.useExternalPose;
    s.predictedPoseForTracking = parameters.tracker.refreshFlowPrediction;
    s.cameraFpsHint = parameters.tracker.cameraFps;
    s.lidarKind = static_cast<int>(parameters.core.lidarIndex);
    s.useSlam = parameters.slam.useSlam;
    s.slamOnWorker = parameters.slam.useSlam && parameters.slam.asyncSlam;
    s.slamWorkerCpus = parameters.core.slamCpuAffinity;
    return s;
}

} // namespace odometry
