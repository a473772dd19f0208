#ifndef ORVANTA_AFT_WINDOW_SYNC_VIO_SETTINGS_H
#define ORVANTA_AFT_WINDOW_SYNC_VIO_SETTINGS_H

// What the sliding-window VIO side reads of the parameters, and the copy of
// the parameters its map and optimiser work with.

#include <Eigen/Core>

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace aft {

struct SyncVioSettings {
    // With SLAM the VIO side exchanges with a SLAM back end.
    bool slamEnabled = false;
    // Steps between exchanges with SLAM (at least 1).
    std::uint32_t exchangeInterval = 8;
    // The VIO bundle adjustment runs on steps 1, 1 + n, 1 + 2n, ...; 0: every step.
    std::uint32_t vioBaInterval = 1;
    bool absolutePosePriors = false;
    // With an IMU, a window that starts standing takes its tilt from the
    // mean of the standing samples.
    bool levelWhileStanding = true;
    // Subtracted from every sample's gyroscope and accelerometer readings.
    Eigen::Vector3f gyroscopeOffset = Eigen::Vector3f::Zero();
    Eigen::Vector3f accelerometerOffset = Eigen::Vector3f::Zero();

    static SyncVioSettings fromParameters(const odometry::Parameters &parameters);
};

// The caller's parameters with the VIO side's choices: no descriptor key
// points, the own solver, a window as long as the filter's camera trail and
// the VIO optimiser settings in place of the map optimiser's. The map-point
// cap stays the bundle adjustment's own: the filter's per-frame track count
// (10 by default) would leave the window a handful of points.
odometry::Parameters vioSideParameters(const odometry::Parameters &parameters);

} // namespace aft

#endif
