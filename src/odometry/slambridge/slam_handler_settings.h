#ifndef ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_HANDLER_SETTINGS_H
#define ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_HANDLER_SETTINGS_H

// What the SLAM handler reads of the parameters, under the names of its own
// job. fromParameters is the one place that says which parameter plays which
// role.

#include <cstdint>

namespace odometry {

struct Parameters;

struct SlamHandlerSettings {
    // Frame sets between the windows in which key-frame candidates are taken;
    // 0: every eligible frame set becomes a key frame.
    int candidateInterval = 8;
    // Candidates per window; the best scoring becomes the key frame.
    int candidateCount = 1;
    int delayFrames = 8;
    int waitForResultsFrames = 4;
    // Most results pending before new candidates wait; 0: no limit.
    int maxPendingResults = 0;
    // Apply results as they arrive instead of waiting for a fixed age.
    bool pollResults = true;
    // Share of the way each result moves the outputs' alignment to the map.
    double followShare = 0.25;
    // Metres of offset from a key frame the outputs keep before following it.
    double followMargin = 0.0;
    std::uint32_t cameraTrailLength = 20;
    // Results correct the filter through the visual update.
    bool correctsFilter = false;
    // Applied results count as an absolute reference.
    bool absoluteReference = false;
    // Lidar kind that feeds SLAM; negative: every kind.
    int lidarKind = -1;
    bool useStereo = true;
    bool partialFrameSets = false;
    // Depth is computed for key-frame candidates.
    bool candidateDepth = false;

    static SlamHandlerSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
