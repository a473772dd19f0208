#ifndef ORVANTA_ODOMETRY_CONTROL_IMU_PLAUSIBILITY_H
#define ORVANTA_ODOMETRY_CONTROL_IMU_PLAUSIBILITY_H

// What the paired IMU stream itself shows of data that is wrong: values no
// IMU reports (refused), an accelerometer in g or a gyroscope in °/s (each
// warned about once), times that are not seconds (an error: nothing sensible
// follows). Right data from any real IMU passes without a word. Thread safe.

#include "odometry/records/synced_sample.h"

#include <memory>

namespace odometry {

class ImuPlausibility {
public:
    virtual ~ImuPlausibility();
    // False when the sample is to be dropped. Throws "Orvanta error: …" when
    // the times are not seconds.
    virtual bool accept(const ImuSample &sample) = 0;

    static std::unique_ptr<ImuPlausibility> build();
};

} // namespace odometry

#endif
