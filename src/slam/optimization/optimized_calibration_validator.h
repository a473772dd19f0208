#ifndef ORVANTA_SLAM_OPTIMIZATION_OPTIMIZED_CALIBRATION_VALIDATOR_H
#define ORVANTA_SLAM_OPTIMIZATION_OPTIMIZED_CALIBRATION_VALIDATOR_H

// Collects the camera calibration that map optimisation estimates online and
// writes the calibration-result file. This build has no implementation; a
// `calibrationResultPath` is refused when a SLAM stack is built.

namespace slam {

class Map;

class OptimizedCalibrationValidator {
public:
    virtual ~OptimizedCalibrationValidator() = default;
    // Considers the map after a successful bundle adjustment.
    virtual void addMap(const Map &map) = 0;
    // True when a success record was written.
    virtual bool validate() = 0;
};

} // namespace slam

#endif
