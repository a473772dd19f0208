#ifndef ORVANTA_CALIBRATION_IMU_SAMPLE_SYNCHRONIZER_H
#define ORVANTA_CALIBRATION_IMU_SAMPLE_SYNCHRONIZER_H

// Pairs each gyroscope sample with the accelerometer linearly interpolated at
// its time. Gyroscope samples that no two accelerometer samples bracket are
// dropped; samples not newer than the last of their stream are ignored.

#include <deque>
#include <functional>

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
};

} // namespace calibration
} // namespace orvanta

#endif
