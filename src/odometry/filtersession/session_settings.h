/*
 * Holds the filter session's switches, noise levels and thresholds as plain values with defaults,
 * so that the session's steps read them without reaching into the parameter record. fromParameters
 * fills an instance from that record; one made directly keeps the defaults below.
 */
#ifndef ORVANTA_ODOMETRY_FILTERSESSION_SESSION_SETTINGS_H
#define ORVANTA_ODOMETRY_FILTERSESSION_SESSION_SETTINGS_H

// The settings the filter session reads itself; its components read their
// own from the parameter record.

namespace odometry {

// Declared only, as a reference is all this header needs.
struct Parameters;

struct SessionSettings {
    double cameraFpsHint = -1.0;
    bool useSlam = false;
    bool ekfInitEnabled = true;
    bool useStereo = true;
    bool useHeading = true;
    bool duplicateFrameCheck = true;
    double imuStationarityWindow = 50.0;
    double altitudeStd = 0.01;
    double speedStd = 0.1;
    double velocityStd = 0.001;
    double magnetometerNoise = 1e-6;
    bool velocityGeneratorEnabled = true;
    // When set, the generator is switched off as soon as initialisation is complete.
    bool velocityGeneratorInitOnly = true;
    bool horizontalGlobalPositionOnly = false;
    bool externalPoseReplacesGlobalInputs = false;
    int cameraTrailLength = 20;
    bool externalPoseStateEnabled = true;
    bool externalPoseStateForGlobalPoses = true;
    // The check runs only for values above zero, so the default leaves it off.
    double globalPositionCheckSigma = -1.0;
    bool useSpeed = true;
    bool imuStationarityDetection = false;
    bool initialZeroVelocityUpdates = true;
    bool horizontalSpeedLimit = false;
    double horizontalSpeedLimitThreshold = 1.4;
    double horizontalSpeedLimitValue = 0.0;
    double horizontalSpeedLimitStd = 0.0001;
    bool useAltitude = true;
    bool useCalibratedAltitude = true;
    // Zero or less disables the conditioning; otherwise this is the least filter time in seconds
    // between two runs.
    double conditionOnLastPosePeriod = -1.0;
    bool preInitializationOutput = true;
    bool takeOffInitialization = false;
    double barometerCalibrationRise = 5.0;
    bool barometerCalibration = true;
    bool altitudeThroughWgs = true;
    bool velocityOnlyWhenNotTracking = false;
    double maxFrameGap = 1.0;
    bool visualStationarityUpdates = true;
    double visualZeroVelocityNoise = 1e-9;
    double visualGyroBiasNoise = 1e-6;
    // The gyroscope-bias update at rest reads the mean of the samples since
    // the previous frame, weighed by gyroNoiseStd.
    bool visualGyroBiasFromMean = false;
    double gyroNoiseStd = 0.00017;
    double gravity = 9.819;
    double magneticDeclinationDegrees = 0.0;
    int visualUpdateFrameInterval = 1;
    bool visualUpdateEveryFrame = true;
    int ekfInitReportedTrackCount = 5;
    bool trackPointCloud = false;
    bool useFrontEnd = false;
    bool requireGlobalAlignment = false;
    // When false, a frame set still counts towards the camera frame rate, but the frame stage does
    // not run.
    bool useCameraFrames = true;

    static SessionSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
