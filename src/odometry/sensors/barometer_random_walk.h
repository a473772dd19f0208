#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_RANDOM_WALK_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_RANDOM_WALK_H

// What the two barometric altitude filters share: their states are random
// walks, predicted by one clock, and they carry their variances multiplied by
// one scale.

namespace odometry {

// The filters' variances are this many times the configured ones.
constexpr double BAROMETER_VARIANCE_SCALE = 100.0;

class BarometerRandomWalk {
public:
    // The first call starts the clock; each later one adds dt² · Q to the
    // covariance P, dt the time since the previous call (nothing when time
    // does not advance). P and Q are a matrix or a scalar alike.
    template <class Covariance>
    void predict(double time, Covariance &P, const Covariance &Q) {
        if (!started) {
            started = true;
            lastTime = time;
        }
        const double dt = time - lastTime;
        lastTime = time;
        if (dt > 0) P += dt * dt * Q;
    }

    bool isStarted() const { return started; }
    // The time of the last prediction.
    double time() const { return lastTime; }

private:
    bool started = false;
    double lastTime = 0.0;
};

} // namespace odometry

#endif
