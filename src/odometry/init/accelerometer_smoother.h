#ifndef ORVANTA_ODOMETRY_INIT_ACCELEROMETER_SMOOTHER_H
#define ORVANTA_ODOMETRY_INIT_ACCELEROMETER_SMOOTHER_H

// Gathers accelerometer samples until initialisation and gives their sum
// over a recent window, whose direction is that of gravity while the device
// is not accelerating.

#include "odometry/records/synced_sample.h"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct Parameters;

class AccelerometerSmoother {
public:
    virtual ~AccelerometerSmoother();
    virtual void clear() = 0;
    // The buffered samples span at least the minimum time up to `time`.
    virtual bool isReady(double time) const = 0;
    virtual void addSample(const SyncedSample &sample) = 0;
    // Sum of the samples within the window before `time` (all of them when
    // none is); only its direction is meaningful. With `allowOverride` a
    // configured acceleration replaces it, with a warning.
    virtual Eigen::Vector3d acceleration(double time, bool allowOverride) const = 0;

    static std::unique_ptr<AccelerometerSmoother> build(const Parameters &parameters);
};

} // namespace odometry

#endif
