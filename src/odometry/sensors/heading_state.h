#ifndef ORVANTA_ODOMETRY_SENSORS_HEADING_STATE_H
#define ORVANTA_ODOMETRY_SENSORS_HEADING_STATE_H

// Checks compass heading readings against the device's forward direction and
// turns each into a heading measurement with a variance, or, after ten
// readings in a row that disagree by more than 75 degrees, into a request to
// re-initialise the orientation so that the forward axis follows the reading.

#include "odometry/records/synced_sample.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace odometry {

struct Parameters;

struct HeadingMeasurement {
    double time = 0.0;
    float heading = 0.0f; // degrees clockwise from north
    double variance = 0.0;
    bool reinitialize = false;
    // (w, x, y, z); meaningful only with `reinitialize`.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
};

class HeadingState {
public:
    virtual ~HeadingState();
    // orientation: (w, x, y, z) of the device at the reading's time. Nothing
    // while the forward axis is (nearly) vertical or while a disagreement
    // has not lasted ten readings.
    virtual std::optional<HeadingMeasurement> process(const HeadingSample &sample,
                                                      const Eigen::Vector4d &orientation) = 0;

    static std::unique_ptr<HeadingState> build(const Parameters &parameters);
};

} // namespace odometry

#endif
