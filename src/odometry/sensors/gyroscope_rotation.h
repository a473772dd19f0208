#ifndef ORVANTA_ODOMETRY_SENSORS_GYROSCOPE_ROTATION_H
#define ORVANTA_ODOMETRY_SENSORS_GYROSCOPE_ROTATION_H

// The device's rotation over an interval (between two frame sets) from the
// gyroscope's raw readings alone, each held from the previous sample's time to
// its own, as the filter's propagation holds it. No bias is taken off: it
// leans on nothing the filter estimates, so what is predicted from it does not
// change with any filter setting.

#include <Eigen/Core>

#include <memory>

namespace odometry {

class GyroscopeRotation {
public:
    virtual ~GyroscopeRotation();
    // A sample whose time does not advance the clock is dropped.
    virtual void addSample(double time, const Eigen::Vector3d &gyroscope) = 0;
    // Starts a new interval at the latest sample's time.
    virtual void restart() = 0;
    // Whether an interval has been started (before that the rotation covers
    // an unknown span).
    virtual bool known() const = 0;
    // Maps vectors of the IMU frame now into the IMU frame at the interval's
    // start; identity before any sample.
    virtual Eigen::Matrix3d rotation() const = 0;

    static std::unique_ptr<GyroscopeRotation> build();
};

} // namespace odometry

#endif
