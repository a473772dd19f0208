#include "odometry/control/control_settings.h"

namespace odometry {

ControlSettings ControlSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    ControlSettings s;
    s.imuSyncLeaderQueueLength = core.imuSyncLeaderQueueLength;

    s.frameQueueSize = core.frameQueueSize;
    s.sampleQueueSize = core.sampleQueueSize;
    s.lidarQueueSize = core.lidarQueueSize;
    s.triggerQueueSize = core.triggerQueueSize;
    s.poseSampleQueueSize = core.poseSampleQueueSize;
    s.vioThread = core.vioThread;
    s.blockingReplay = core.blockingReplay;
    // Without visual updates the odometry runs on inertial data alone.
    s.useCameraFrames = core.useVisualUpdates;
    s.imuBufferSeconds = core.imuBufferMinSpan;
    s.sampleSyncWindowSeconds = core.auxiliarySampleWindow;
    s.frameRateLimiter = core.frameRateLimiter;

    s.useMagnetometer = core.useMagnetometer;
    s.gyroAnomalyFilter = core.gyroAnomalyFilter;
    s.gyroAnomalyFilterThreshold = core.gyroAnomalyThreshold;
    s.gyroAnomalyFilterCount = static_cast<int>(core.gyroAnomalyCount);
    s.accAnomalyFilter = core.accAnomalyFilter;
    s.accAnomalyFilterThreshold = core.accAnomalyThreshold;
    s.accAnomalyFilterCount = static_cast<int>(core.accAnomalyCount);
    s.useAltitude = core.useAltitude;
    s.useAhrs = core.useAhrs;
    s.ahrsSettings = core.ahrsSettings;
    s.useSlidingWindowBackEnd = parameters.slam.useAft;
    s.useFilterBackEnd = core.useEkfBackEnd;
    s.useAerialVioInit = core.useAerialVioInit;
    s.vpsMapPath = core.vpsMapPath;
    s.useFrontEnd = core.useLowLatencyOutput;
    s.outputOnEveryImuSample = core.lowLatencyOutputPerImuSample;
    s.outputFromControl = core.outputPerFrame;
    s.outputAlways = core.outputAlways;
    s.outputWhileInitializing = core.outputDuringInit;
    s.outputWhileLost = core.outputWhenLost;
    s.resetIfNeverTracking = core.resetOnInitTimeout;
    s.resetOnLostTracking = core.resetOnLostTracking;
    s.resetTimeoutSeconds = core.initTimeoutSeconds;
    s.imuToCameraShiftSeconds = core.imuToCameraShiftSeconds;
    s.altitudeOffset = core.altitudeOffset;
    s.maxGnssUncertainty = core.maxGnssUncertainty;
    s.maxExternalPoseUncertainty = core.maxExternalPoseUncertainty;
    s.takeOffInitialization = core.useTakeOffInit;
    s.imuToOutput = Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());

    s.gravityMagnitude = core.gravity;
    s.frontEndOutputDelay = core.lowLatencyOutputDelay;
    s.frontEndSmoothing = core.lowLatencySmoothing;
    s.frontEndSmoothingTimeScale = core.lowLatencySmoothingSeconds;
    s.frontEndSmoothingMaxJump = core.lowLatencySmoothingMaxJump;
    return s;
}

} // namespace odometry
