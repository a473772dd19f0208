#ifndef ORVANTA_SLAM_PIPELINE_SYNC_SLAM_BASE_H
#define ORVANTA_SLAM_PIPELINE_SYNC_SLAM_BASE_H

// What the classic SLAM pipeline and the two sides of the sliding-window back
// end share: the parameter copy, the map, the bundle adjuster with the
// optional calibration validator, and the one map optimisation call that
// chooses the adjustment, keeps the local window's anchor and ranks map
// points by how long ago they were last optimised.

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/optimized_calibration_validator.h"
#include "slam/pipeline/slam_parts.h"
#include "slam/pipeline/sync_slam_base_settings.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace slam {

class SyncSlamBase {
public:
    struct MapOptimizationArgs {
        enum Mode : std::int32_t { LOCAL = 0, GLOBAL = 1, VIO = 2, LOOP_CLOSURE = 3 };
        std::int32_t mode = LOCAL;
        // Handed to the loop-closure follow-up adjustment.
        int loopClosureArgument = -1;
        const std::vector<int> *vioKeyFrames = nullptr;
    };

    // The classic pipeline's flavour: map-point ids from 1.
    SyncSlamBase(const odometry::Parameters &parameters, DebugPublisher *debugPublisher, const SlamParts &parts);
    // The sliding-window back end's: its SLAM side hands out ids from
    // 1,000,000,000 so that the two sides never share one. Refuses the
    // settings only the classic pipeline supports.
    SyncSlamBase(const odometry::Parameters &parameters, DebugPublisher *debugPublisher, const SlamParts &parts,
                 bool isVioSide);
    virtual ~SyncSlamBase();

    BundleAdjuster::Status optimizeMap(const MapOptimizationArgs &args);

    // Of the last optimisation.
    const std::vector<MapOptimizer::DebugObservation> &debugObservations() const { return lastDebugObservations; }
    int anchorKeyFrameId() const { return anchorId; }
    int anchorReuseCount() const { return anchorReuses; }
    std::int32_t optimizationCount() const { return optimizationCalls; }
    // The optimisation count at which the point was last part of an
    // adjustment, or -1.
    std::int32_t lastOptimized(int mapPointId) const;
    // The score that ranks a candidate point of a local or VIO slice.
    float mapPointPriority(int mapPointId, const MapSlice::Builder &builder);

protected:
    const odometry::Parameters parameters;
    const SyncSlamBaseSettings baseSettings;
    DebugPublisher *const debugPublisher;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Map> map;
    std::unique_ptr<OptimizedCalibrationValidator> calibrationValidator;
    // Shared with the key-frame creator.
    unsigned nextMapPointId = 1;

private:
    int chooseAnchor();
    void rememberOptimizedMapPoints();

    int anchorId = -1;
    int anchorReuses = 0;
    std::vector<MapOptimizer::DebugObservation> lastDebugObservations;
    absl::flat_hash_set<int> scoredMapPoints;
    absl::flat_hash_map<int, std::int32_t> lastOptimizedAt;
    std::int32_t optimizationCalls = 0;
    MapSlice::Builder::Score priority;
};

} // namespace slam

#endif
