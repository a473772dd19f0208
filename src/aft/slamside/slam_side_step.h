#ifndef ORVANTA_AFT_SLAMSIDE_SLAM_SIDE_STEP_H
#define ORVANTA_AFT_SLAMSIDE_SLAM_SIDE_STEP_H

// The SLAM side of the sliding-window back end: each step merges a VIO
// message into the long-lived SLAM map, culls it, tries a loop closure,
// optimises when a loop was found (or on schedule), aligns the map to
// absolute poses once, and answers. Destroying it runs the final bundle
// adjustment, writes the online calibration's result and saves the map.

#include "aft/exchange/slam_side.h"
#include "aft/window/key_frame_remover.h"
#include "aft/window/sliding_window_parts.h"
#include "slam/pipeline/slam_parts.h"

#include <memory>

namespace aft {

// What the SLAM side builds through the engine's tables.
struct SlamSideParts {
    // The bundle adjuster, the calibration validator and the loop-closure
    // optimiser.
    slam::SlamParts slam;
    // The key-frame creator and, with absolute pose priors, the aligner.
    SlidingWindowParts slidingWindow;
    // The factor merger of the SLAM map culling.
    mapCullingHelpers::RemovalMethodBuilders removalMethods;
};

// Refuses a part the settings need but the tables lack, and a loop-closure
// interval of 0.
std::unique_ptr<SyncSlam> buildSyncSlam(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                        const SlamSideParts &parts);

// The step's builder over a copy of the tables, as the VIO side's handle
// takes it.
SyncSlam::Builder syncSlamBuilder(const SlamSideParts &parts);

} // namespace aft

#endif
