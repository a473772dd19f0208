#ifndef ORVANTA_ODOMETRY_CONTROL_CONTROL_SETTINGS_H
#define ORVANTA_ODOMETRY_CONTROL_CONTROL_SETTINGS_H

// The settings that the odometry's input stage reads: the control, the
// sample synchroniser, the IMU stream pairing and the low-latency front end.
// fromParameters maps them from the parameter record, whose configuration
// keys are named differently (its plain copies are listed in
// codegen/settings_copies); settings without a configuration key keep the
// defaults below.

#include "parameters/parameters.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace odometry {

struct ControlSettings {
    // Pairing.
    std::uint32_t imuSyncLeaderQueueLength = 1;

    // Synchroniser queues (0: unlimited) and threading.
    std::uint32_t frameQueueSize = 10;
    std::uint32_t sampleQueueSize = 1000;
    std::uint32_t lidarQueueSize = 100;
    std::uint32_t triggerQueueSize = 2000;
    std::uint32_t poseSampleQueueSize = 50;
    bool vioThread = true;
    bool blockingReplay = false;
    std::string vioThreadCpus;
    bool useCameraFrames = true;
    bool imuBeforeFirstFrame = false;
    float imuBufferSeconds = 0.0f;
    double sampleSyncWindowSeconds = 1.2;
    bool frameRateLimiter = false;

    // Control.
    bool useMagnetometer = true;
    bool gyroAnomalyFilter = false;
    double gyroAnomalyFilterThreshold = 0.5;
    int gyroAnomalyFilterCount = 2;
    bool accAnomalyFilter = false;
    double accAnomalyFilterThreshold = 10.0;
    int accAnomalyFilterCount = 2;
    bool useAltitude = true;
    bool useAhrs = false;
    std::string ahrsSettings;
    bool useSlidingWindowBackEnd = false;
    bool useFilterBackEnd = true;
    bool useAerialVioInit = false;
    std::string vpsMapPath;
    bool useFrontEnd = false;
    bool outputOnEveryImuSample = false;
    bool outputFromControl = true;
    bool outputAlways = false;
    bool outputWhileInitializing = false;
    bool outputWhileLost = false;
    bool resetIfNeverTracking = true;
    bool resetOnLostTracking = true;
    double resetTimeoutSeconds = 3.0;
    bool applyTimeShiftToFrames = true;
    double frameTimeOffset = 0.0;
    // Recorded frame time minus capture time on the IMU clock, from the
    // calibration (or its key); always applied.
    double imuToCameraShiftSeconds = 0.0;
    float altitudeOffset = 0.0f;
    double maxGnssUncertainty = 6.0;
    double maxExternalPoseUncertainty = 6.0;
    bool takeOffInitialization = false;
    bool horizontalGlobalPositionOnly = false;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();

    // Low-latency front end.
    double gravityMagnitude = 9.819;
    double frontEndOutputDelay = 0.0;
    bool frontEndSmoothing = false;
    float frontEndSmoothingTimeScale = 0.1f;
    double frontEndSmoothingMaxJump = 0.2;

    static ControlSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
