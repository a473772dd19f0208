// The common SLAM base: the choice of adjustment, the local window's anchor
// and the ranking of map points for the bounded slices.

#include "slam/pipeline/sync_slam_base.h"

#include "util/base/error.h"

#include <cstdint>

namespace slam {
namespace {

// The sliding-window back end's SLAM side numbers its map points from here.
constexpr unsigned SLIDING_WINDOW_FIRST_MAP_POINT_ID = 1000000000u;

} // namespace

// The builders get the member copy through this->parameters, because the argument of the same name
// hides it and may not outlive this object. The copy is declared first, so it exists before the
// members built from it.
SyncSlamBase::SyncSlamBase(const odometry::Parameters &parameters, DebugPublisher *debugPublisher,
                           const SlamParts &parts)
    : parameters(parameters), baseSettings(SyncSlamBaseSettings::fromParameters(parameters)),
      debugPublisher(debugPublisher),
      bundleAdjuster(buildRequiredPart(parts.buildBundleAdjuster, "bundle adjuster", this->parameters)),
      map(Map::build()) {
    if (!baseSettings.calibrationResultPath.empty()) {
        calibrationValidator =
            buildRequiredPart(parts.buildCalibrationValidator, "calibration validator", this->parameters);
    }
    priority = [this](int mapPointId, const MapSlice::Builder &builder) {
        return mapPointPriority(mapPointId, builder);
    };
}

SyncSlamBase::SyncSlamBase(const odometry::Parameters &parameters, DebugPublisher *debugPublisher,
                           const SlamParts &parts, bool isVioSide)
    : SyncSlamBase(parameters, debugPublisher, parts) {
    ORVANTA_ASSERT(!parameters.slam.useLandmarks, 83);
    ORVANTA_ASSERT(parameters.slam.mapLoadPath.empty(), 84);
    ORVANTA_ASSERT(!parameters.slam.icpEnabled, 85);
    // The offset still fits the signed int that map-point ids are looked up by, whose limit is
    // 2,147,483,647.
    if (!isVioSide) nextMapPointId = SLIDING_WINDOW_FIRST_MAP_POINT_ID;
}

SyncSlamBase::~SyncSlamBase() = default;

BundleAdjuster::Status SyncSlamBase::optimizeMap(const MapOptimizationArgs &args) {
    MapOptimizer &mapOptimizer = bundleAdjuster->mapOptimizer();
    // Counted before the early return below, so a skipped local request also ages the remembered
    // points by one.
    ++optimizationCalls;
    scoredMapPoints.clear();
    // Tested ahead of alwaysGlobalBa, which therefore has no effect while localBaEnabled is clear.
    if (!baseSettings.localBaEnabled && args.mode == MapOptimizationArgs::LOCAL) {
        return BundleAdjuster::NOT_OPTIMIZED;
    }

    BundleAdjuster::Status status;
    if ((baseSettings.alwaysGlobalBa && args.mode == MapOptimizationArgs::LOCAL) ||
        args.mode == MapOptimizationArgs::GLOBAL) {
        status = bundleAdjuster->globalBundleAdjustment(*map);
    } else if (args.mode == MapOptimizationArgs::VIO) {
        ORVANTA_ASSERT(args.vioKeyFrames, 221);
        status = bundleAdjuster->vioBundleAdjustment(*map, *args.vioKeyFrames, priority);
    } else if (args.mode == MapOptimizationArgs::LOOP_CLOSURE) {
        status = bundleAdjuster->loopClosureBundleAdjustment(*map, args.loopClosureArgument);
    } else if (args.mode == MapOptimizationArgs::LOCAL) {
        status = bundleAdjuster->localBundleAdjustment(*map, chooseAnchor(), priority);
    } else {
        util::throwInternalError(220);
    }

    if (status == BundleAdjuster::OPTIMIZED && calibrationValidator) calibrationValidator->addMap(*map);
    // A failed run leaves the history as it was, so its points do not pass for freshly optimised.
    if (status != BundleAdjuster::FAILED) rememberOptimizedMapPoints();
    lastDebugObservations.clear();
    mapOptimizer.forEachDebugObservation(
        [this](const MapOptimizer::DebugObservation &observation) { lastDebugObservations.push_back(observation); });
    return status;
}

// Walks back from the newest key frame and keeps the old anchor until it has served reuseLimit
// runs or the window budget runs out. With a limit of 2, the count is 1 when an anchor is chosen
// and 2 on the next run that reaches it; on the third, the key frame just after it takes over and
// the count returns to 1.
int SyncSlamBase::chooseAnchor() {
    const std::uint32_t reuseLimit = baseSettings.localBaAnchorReuse;
    if (reuseLimit == 0) return -1;
    int anchor = anchorId;
    std::uint32_t budget = baseSettings.localBaWindowKeyFrames;
    for (const KeyFrame &keyFrame : map->keyFramesReversed()) {
        // With a budget of 4, key frames 1 to 10 and no anchor yet, 10 to 7 use up the budget and
        // 6 becomes the anchor.
        if (!keyFrame.previous || budget == 0) {
            anchor = keyFrame.id;
            break;
        }
        if (keyFrame.id == anchorId) break;
        const int previousId = keyFrame.previous->id;
        if (previousId > anchorId) {
            --budget;
            continue;
        }
        if (previousId == anchorId) {
            ++anchorReuses;
            if (static_cast<std::uint32_t>(anchorReuses) > reuseLimit) anchor = keyFrame.id;
        } else {
            // The chain skips the old anchor, so the oldest key frame newer than it takes over.
            anchor = keyFrame.id;
        }
        break;
    }
    if (anchor != anchorId) anchorReuses = 1;
    anchorId = anchor;
    return anchor;
}

float SyncSlamBase::mapPointPriority(int mapPointId, const MapSlice::Builder &builder) {
    scoredMapPoints.insert(mapPointId);
    const MapSlice::Builder::ObservationStats stats = builder.observationStats(mapPointId);
    const auto last = lastOptimizedAt.find(mapPointId);
    const std::int64_t age = last == lastOptimizedAt.end() ? 0 : optimizationCalls - last->second;
    const auto newest = map->keyFramesReversed().begin();
    const int newestKeyFrameId = map->keyFrameCount() == 0 ? -1 : newest->id;
    // A point never optimised has age 0 but gains 1000. One seen in the newest key frame, with
    // count 3, maxMeasurements 2 and its last optimisation 5 calls ago, scores 5 + 30 + 0 + 20000
    // + 100000 = 120035.
    const std::int64_t score =
        age + 10 * static_cast<std::int64_t>(stats.count) +
        1000 * static_cast<std::int64_t>(last == lastOptimizedAt.end()) +
        10000 * static_cast<std::int64_t>(stats.maxMeasurements) +
        100000 * static_cast<std::int64_t>(stats.count > 0 && stats.newestKeyFrameId == newestKeyFrameId);
    return static_cast<float>(score);
}

void SyncSlamBase::rememberOptimizedMapPoints() {
    for (int id : scoredMapPoints) {
        if (bundleAdjuster->lastSliceHasMapPoint(id)) lastOptimizedAt[id] = optimizationCalls;
    }
    // Points not scored in this run are forgotten, so one that returns later ranks as never
    // optimised; a run that scores none empties the history.
    for (auto it = lastOptimizedAt.begin(); it != lastOptimizedAt.end();) {
        if (scoredMapPoints.contains(it->first)) {
            ++it;
        } else {
            // The erase of flat_hash_map returns no iterator, so it must step on before its
            // element goes.
            lastOptimizedAt.erase(it++);
        }
    }
}

std::int32_t SyncSlamBase::lastOptimized(int mapPointId) const {
    const auto last = lastOptimizedAt.find(mapPointId);
    return last == lastOptimizedAt.end() ? -1 : last->second;
}

} // namespace slam
