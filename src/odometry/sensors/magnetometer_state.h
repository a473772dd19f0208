#ifndef ORVANTA_ODOMETRY_SENSORS_MAGNETOMETER_STATE_H
#define ORVANTA_ODOMETRY_SENSORS_MAGNETOMETER_STATE_H

// Turns raw magnetometer samples into calibrated ones in the IMU frame.

#include "odometry/control/synced_sample.h"

namespace odometry {

class MagnetometerState {
public:
    virtual ~MagnetometerState();
    virtual CalibratedMagnetometerSample addSample(const MagnetometerSample &sample) = 0;
};

} // namespace odometry

#endif
