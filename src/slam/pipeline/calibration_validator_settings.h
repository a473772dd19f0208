#ifndef ORVANTA_SLAM_PIPELINE_CALIBRATION_VALIDATOR_SETTINGS_H
#define ORVANTA_SLAM_PIPELINE_CALIBRATION_VALIDATOR_SETTINGS_H

// What the online calibration validator reads of the parameters.

#include <cstdint>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

struct CalibrationValidatorSettings {
    std::string resultPath;
    // The session's calibration file content, the base of a success record.
    std::string calibrationJson;
    std::uint64_t capacity = 200;
    double minInterval = 0.5; // seconds between two considered maps
    std::uint64_t minMultiCameraObservations = 70; // per key frame, every camera
    double minSpeed = 0.025; // metres per second, averaged over the map
    std::uint64_t minSamples = 10;
    double keptFraction = 0.75;
    std::int32_t mode = 1;
    // Cameras held fixed when a map is copied; empty or led by -1: none.
    std::vector<int> fixedCameraIds;

    static CalibrationValidatorSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
