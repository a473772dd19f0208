#ifndef ORVANTA_CALIBRATION_IMU_SAMPLE_SYNCHRONIZER_H
#define ORVANTA_CALIBRATION_IMU_SAMPLE_SYNCHRONIZER_H

// Pairs each gyroscope sample with the accelerometer linearly interpolated at
// its time, in time order. Gyroscope samples that no two accelerometer
// samples bracket are dropped; samples not newer than the newest accepted of
// their stream are ignored.

#include <deque>
#include <functional>
#include <limits>

namespace orvanta {
namespace calibration {

class ImuSampleSynchronizer {
public:
    using PairCallback =
        std::function<void(double time, double gx, double gy, double gz, double ax, double ay, double az)>;

    PairCallback onSample;

    void addGyroscope(double time, double x, double y, double z);
    void addAccelerometer(double time, double x, double y, double z);

private:
    struct Sample {
        double time, x, y, z;
    };
    void emitReady();

    // Newest at the front.
    std::deque<Sample> gyroscopeQueue;
    std::deque<Sample> accelerometerQueue;
    double lastGyroscopeTime = -std::numeric_limits<double>::infinity();
    double lastAccelerometerTime = -std::numeric_limits<double>::infinity();
};

} // namespace calibration
} // namespace orvanta

#endif
