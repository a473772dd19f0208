#ifndef ORVANTA_ODOMETRY_SENSORS_MAGNETOMETER_STATE_H
#define ORVANTA_ODOMETRY_SENSORS_MAGNETOMETER_STATE_H

// Turns raw magnetometer samples into ones in the IMU frame, with the
// magnetic declination to use with them: from the world field when one was
// given, else the configured declination.

#include "odometry/records/synced_sample.h"

#include <memory>

namespace odometry {

struct Parameters;

class MagnetometerState {
public:
    virtual ~MagnetometerState();
    virtual CalibratedMagnetometerSample addSample(const MagnetometerSample &sample) = 0;

    static std::unique_ptr<MagnetometerState> build(const Parameters &parameters);
};

// Declination (degrees, east positive) of a world field (east, north, up).
double declinationOfWorldField(const Eigen::Vector3d &worldField);

} // namespace odometry

#endif
