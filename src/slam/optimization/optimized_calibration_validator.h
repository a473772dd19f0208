#ifndef ORVANTA_SLAM_OPTIMIZATION_OPTIMIZED_CALIBRATION_VALIDATOR_H
#define ORVANTA_SLAM_OPTIMIZATION_OPTIMIZED_CALIBRATION_VALIDATOR_H

// Collects the camera calibration that map optimisation estimates online and
// writes the calibration-result file (its implementation lives with the SLAM
// pipeline, which owns it).

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

class OptimizedCalibrationValidator {
public:
    // Copies what it reads of the parameters. Refuses a sample capacity of 0.
    static std::unique_ptr<OptimizedCalibrationValidator> build(const odometry::Parameters &parameters);

    virtual ~OptimizedCalibrationValidator() = default;
    // Considers the map after a successful bundle adjustment.
    virtual void addMap(const Map &map) = 0;
    // Writes the result file (or a failure record); true when a success
    // record was written.
    virtual bool validate() = 0;
};

} // namespace slam

#endif
