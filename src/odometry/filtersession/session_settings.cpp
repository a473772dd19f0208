#include "odometry/filtersession/session_settings.h"

#include "parameters/parameters.h"

namespace odometry {

SessionSettings SessionSettings::fromParameters(const Parameters &parameters) {
    const auto &core = parameters.core;
    const auto &tracker = parameters.tracker;
    SessionSettings s;
    s.cameraFpsHint = tracker.cameraFps;
    s.useSlam = parameters.slam.useSlam;
    s.ekfInitEnabled = core.useEkfInit;
    s.useStereo = tracker.useStereo;
    s.useHeading = core.useHeading;
    s.duplicateFrameCheck = tracker.duplicateFrameCheck;
    s.imuStationarityWindow = core.imuStationarityWindow;
    s.altitudeStd = core.barometerAltitudeStd;
    s.speedStd = core.speedUpdateStd;
    s.velocityStd = core.velocityUpdateStd;
    s.magnetometerNoise = core.magnetometerUpdateVariance;
    s.velocityGeneratorEnabled = core.useVelocityGenerator;
    s.velocityGeneratorInitOnly = core.resetVelocityGeneratorOnInit;
    s.externalPoseReplacesGlobalInputs = core.dropGlobalPosesWhenAligned;
    s.cameraTrailLength = static_cast<int>(core.cameraTrailLength);
    s.externalPoseStateEnabled = core.useExternalPose;
    s.externalPoseStateForGlobalPoses = core.useGnss;
    s.globalPositionCheckSigma = core.lostGlobalPositionSigmas;
    s.useSpeed = core.useSpeed;
    s.imuStationarityDetection = core.useImuStationarityDetection;
    s.initialZeroVelocityUpdates = core.useInitialVelocityPrior;
    s.horizontalSpeedLimit = core.useHorizontalSpeedLimit;
    s.horizontalSpeedLimitThreshold = core.horizontalSpeedLimit;
    s.horizontalSpeedLimitValue = core.horizontalSpeedLimitTarget;
    s.horizontalSpeedLimitStd = core.horizontalSpeedLimitVariance;
    s.useAltitude = core.useAltitude;
    s.useCalibratedAltitude = core.useCalibratedAltitude;
    s.conditionOnLastPosePeriod = core.conditionOnLastPoseInterval;
    s.preInitializationOutput = core.outputDuringVioInit;
    s.takeOffInitialization = core.useTakeOffInit;
    s.barometerCalibrationRise = core.barometerCalibrationMinClimb;
    s.barometerCalibration = core.barometerCalibrateWithVio;
    s.maxFrameGap = tracker.trackResetGap;
    s.visualStationarityUpdates = core.useVisualStationarity;
    s.visualZeroVelocityNoise = core.visualStationarityVelocityStd;
    s.visualGyroBiasNoise = core.visualStationarityGyroBiasStd;
    s.visualGyroBiasFromMean = core.visualStationarityGyroBiasMean;
    s.gyroNoiseStd = core.gyroNoiseStd;
    s.gravity = core.gravity;
    s.magneticDeclinationDegrees = core.magneticDeclinationDegrees;
    s.visualUpdateFrameInterval = static_cast<int>(core.visualUpdateEveryNthFrame);
    s.visualUpdateEveryFrame = core.visualUpdateOnSkippedFrames;
    s.ekfInitReportedTrackCount = static_cast<int>(core.visualUpdateMaxAccepted);
    s.trackPointCloud = tracker.pointCloudHandlerStep;
    s.useFrontEnd = core.useLowLatencyOutput;
    s.requireGlobalAlignment = core.headingFromExternalPoses;
    s.useCameraFrames = core.useVisualUpdates;
    return s;
}

} // namespace odometry
