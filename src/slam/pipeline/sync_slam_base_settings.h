#ifndef ORVANTA_SLAM_PIPELINE_SYNC_SLAM_BASE_SETTINGS_H
#define ORVANTA_SLAM_PIPELINE_SYNC_SLAM_BASE_SETTINGS_H

// What the common SLAM base reads of the parameters, copied at construction.

#include <cstdint>
#include <string>

namespace odometry {
struct Parameters;
}

namespace slam {

struct SyncSlamBaseSettings {
    // An ordinary (mode 0) request optimises at all.
    bool localBaEnabled = false;
    // Every ordinary request becomes a global adjustment.
    bool alwaysGlobalBa = false;
    std::uint32_t localBaWindowKeyFrames = 4;
    // Runs one local-window anchor may serve; 0 lets the adjuster choose.
    std::uint32_t localBaAnchorReuse = 0;
    std::string calibrationResultPath;

    static SyncSlamBaseSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
