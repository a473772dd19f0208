#include "orvanta/calibration/imu_sample_synchronizer.h"

namespace orvanta {
namespace calibration {

// Against the newest sample ever accepted, not the newest still queued: the
// gyroscope queue empties as samples are paired, and a sample older than one
// already paired would come out of order.
void ImuSampleSynchronizer::addGyroscope(double time, double x, double y, double z) {
    if (!(time > lastGyroscopeTime)) return;
    lastGyroscopeTime = time;
    gyroscopeQueue.push_front({time, x, y, z});
    emitReady();
}

void ImuSampleSynchronizer::addAccelerometer(double time, double x, double y, double z) {
    if (!(time > lastAccelerometerTime)) return;
    lastAccelerometerTime = time;
    accelerometerQueue.push_front({time, x, y, z});
    emitReady();
}

void ImuSampleSynchronizer::emitReady() {
    if (gyroscopeQueue.empty() || accelerometerQueue.size() < 2) return;
    // Older than every accelerometer sample: can never be bracketed.
    while (accelerometerQueue.back().time > gyroscopeQueue.back().time) {
        gyroscopeQueue.pop_back();
        if (gyroscopeQueue.empty()) return;
    }
    while (!gyroscopeQueue.empty()) {
        const Sample gyro = gyroscopeQueue.back();
        if (accelerometerQueue.front().time < gyro.time) return; // wait for more accelerometer data
        while (gyro.time > accelerometerQueue[accelerometerQueue.size() - 2].time) accelerometerQueue.pop_back();
        const Sample &a1 = accelerometerQueue.back();
        const Sample &a2 = accelerometerQueue[accelerometerQueue.size() - 2];
        gyroscopeQueue.pop_back();
        const double s = (a2.time - gyro.time) / (a2.time - a1.time);
        if (onSample) {
            onSample(gyro.time, gyro.x, gyro.y, gyro.z, (1 - s) * a2.x + s * a1.x, (1 - s) * a2.y + s * a1.y,
                     (1 - s) * a2.z + s * a1.z);
        }
    }
}

} // namespace calibration
} // namespace orvanta
