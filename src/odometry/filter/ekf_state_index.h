#ifndef ORVANTA_ODOMETRY_FILTER_EKF_STATE_INDEX_H
#define ORVANTA_ODOMETRY_FILTER_EKF_STATE_INDEX_H

// Where each block of the filter state starts. The layout is fixed from the
// parameter record when the filter is built and never changes afterwards.

#include <cstdint>

namespace odometry {

struct Parameters;

// Blocks of the filter state, in state-vector order. A fixed underlying type
// keeps any int value (an invalid one too) representable.
enum EkfVariable : int {
    POS = 0, // position, 3
    VEL = 1, // velocity, 3
    ORI = 2, // orientation quaternion w, x, y, z; world to IMU
    BGA = 3, // gyroscope additive bias, 3
    BAA = 4, // accelerometer additive bias, 3
    BMA = 5, // magnetometer additive bias, 3 (optional)
    BAT = 6, // accelerometer per-axis scale, neutral (1, 1, 1) (optional)
    SFT = 7, // camera-to-IMU time shift, seconds (optional)
    CAM = 8, // camera-pose trail, 7 per pose: position, then quaternion
};

struct EKFStateIndex {
    std::int32_t pos = 0;
    std::int32_t vel = 3;
    std::int32_t ori = 6;
    std::int32_t bga = 10;
    std::int32_t baa = 13;
    std::int32_t bma = -1; // -1: block absent
    std::int32_t bat = -1;
    std::int32_t sft = -1;
    std::int32_t cam = 16; // first trail value, also the size of the core
    std::int64_t camPoseCount = 0;
    std::int64_t pointCount = 0; // three-value point entries after the trail

    // Magnetometer bias when its initial deviation is positive, accelerometer
    // transform likewise, time shift when it is estimated.
    explicit EKFStateIndex(const Parameters &parameters);
    EKFStateIndex(bool withBma, bool withBat, bool withSft, std::int64_t camPoseCount, std::int64_t pointCount);

    // Start of the block, -1 when absent. Prints an error line and returns -1
    // for a value that names no block.
    int index(EkfVariable variable) const;

    std::int64_t stateSize() const { return cam + 7 * camPoseCount + 3 * pointCount; }

    // i = -1 is the current pose, 0... the trail poses (newest first). The
    // pose number is not checked against the trail length.
    int positionIndex(int i) const { return i == -1 ? pos : cam + 7 * i; }
    int orientationIndex(int i) const { return i == -1 ? ori : cam + 7 * i + 3; }
    // Refuses a pose number other than -1 and the trail's own.
    void requirePose(int i) const;
};

} // namespace odometry

#endif
