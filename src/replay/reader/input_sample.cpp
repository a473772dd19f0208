/*
 * Resets a sample in place so one object can serve line after line. Scalars return to their
 * declared defaults and optionals become empty; a field left out here would carry its old value
 * into the next line.
 */
#include "replay/reader/input_sample.h"

namespace odometry {

void InputSample::clear() {
    time = 0;
    frameNumber = -1;
    vpsCameraIndex = -1;
    triggerTag = -1;
    shouldSkip = false;
    accelerometer.reset();
    gyroscope.reset();
    barometer.reset();
    magnetometer.reset();
    worldMagneticField.reset();
    altitude.reset();
    heading.reset();
    speed.reset();
    vpsPoints.reset();
    vpsWgsPoints.reset();
    vpsVariances.clear();
    frames.reset();
    if (images) images->clear();
    images.reset();
    wgsPose.reset();
    lidar.reset();
    externalVelocity.reset();
    externalPose.reset();
    jsonLine.reset();
    extraFeatures.reset();
    globalPose.reset();
}

} // namespace odometry
