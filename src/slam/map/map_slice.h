#ifndef ORVANTA_SLAM_MAP_MAP_SLICE_H
#define ORVANTA_SLAM_MAP_MAP_SLICE_H

// The part of a map that one optimisation works on: its variables in the
// order the optimiser registers them, those held fixed and the gauge key
// frame. Optimisers copy the sliced records into a scratch map (copyInto),
// optimise it and write the results back (copyOptimizedValues).

#include "slam/records/map_records.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace slam {

class Map;

struct MapSlice {
    class Builder;

    struct CopyOptimizedValuesArgs {
        const Map *source = nullptr; // the optimised map
        Map *target = nullptr; // the map to update; may be the source
        // A key frame that moved less than both thresholds keeps its map
        // points (its pose is copied all the same); both 0: nothing is skipped.
        float translationThreshold = 0.0f; // metres
        float rotationThresholdDegrees = 0.0f;
        // Move dependent points rigidly with their key frame instead of
        // recomputing them from depth.
        bool rigidPointMotion = false;
        // Working storage, reused between calls.
        absl::flat_hash_set<int> handledMapPoints;
        // Outputs.
        std::int32_t movedMapPointCount = 0;
        std::int32_t movedKeyFrameCount = 0;
    };

    std::vector<VariableId> entries;
    // Normally a subset of `entries`.
    absl::flat_hash_set<VariableId, VariableIdHash> fixed;
    // The key frame that anchors the gauge; -1 for none.
    std::int32_t gaugeKeyFrameId = -1;
    // Read by the map optimiser, with whether a slice key frame has a
    // velocity-and-bias block, to choose how it holds the gauge key frame.
    bool inertialGauge = true;
    // Fixed key frames hold their poses only; their velocities and biases
    // stay free.
    bool fixedPosesOnly = false;
    // When non-zero, the map optimiser states each map point with only this
    // many of its observing key frames in the slice, the newest.
    std::uint32_t maxObserversPerMapPoint = 0;

    static std::unique_ptr<Builder> builder();

    void clear();
    // Copies `other` when it has entries; else every camera, stored key
    // frame and map point of the map (each group ascending) with the fixed
    // set of `other`, when given.
    void fillFromMap(const Map &map, const MapSlice *other);
    // Empties the target and copies the sliced records and what joins them,
    // except what links fixed variables only.
    void copyInto(const Map &source, Map &target) const;
    // Writes the optimised points and poses of the slice back, and moves the
    // map points outside the slice that a moved key frame observes.
    void copyOptimizedValues(CopyOptimizedValuesArgs &args) const;
};

class MapSlice::Builder {
public:
    struct MapPointFilter {
        bool fixed = false; // add the accepted points as fixed
        // 0 accepts all; else the point needs that many observing key frames.
        std::uint32_t minObservations = 0;
        // 0 any; 1 the point must have descriptor observations; other values:
        // it must have none.
        std::int32_t descriptorRequirement = 0;
    };

    struct ObservationStats {
        std::int32_t newestKeyFrameId = 0; // largest observing slice key frame, 0 for none
        std::int32_t count = 0; // observing slice key frames
        std::uint64_t maxMeasurements = 0; // in one of those observations
    };

    using Score = std::function<float(int mapPointId, const Builder &builder)>;

    virtual ~Builder() = default;

    // Starts a new slice of the map (the scores scratch list stays).
    virtual Builder &reset(Map &map) = 0;
    virtual Builder &addCameras() = 0;
    virtual Builder &addFixedCameras() = 0;
    virtual Builder &addCameras(const std::vector<int> &fixedCameraIds) = 0;
    // Stored key frames ascending, then the pending one when asked.
    virtual Builder &addAllKeyFrames(bool includeNewKeyFrame) = 0;
    // These two append even when the id is already recorded.
    virtual Builder &addKeyFrame(int id) = 0;
    virtual Builder &addFixedKeyFrame(int id) = 0;
    virtual Builder &addKeyFrameIfMissing(int id) = 0;
    // Every passing map point, ascending id, even when already recorded.
    virtual Builder &addMapPoints(const MapPointFilter &filter) = 0;
    // The key frame's points not recorded yet, in its list order.
    virtual Builder &addMapPointsOfKeyFrame(int keyFrameId) = 0;
    virtual Builder &addFilteredMapPointsOfKeyFrame(int keyFrameId, const MapPointFilter &filter) = 0;
    virtual Builder &setFixed(VariableId variable, bool fixed) = 0;
    virtual Builder &setKeyFrameFixed(int id, bool fixed) = 0;
    virtual bool hasKeyFrame(int id) const = 0;
    virtual bool hasMapPoint(int id) const = 0;
    virtual std::size_t keyFrameCount() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    virtual ObservationStats observationStats(int mapPointId) const = 0;
    // Moves key-frame and camera entries to the front (keeping their order)
    // and, unless minKeyFrames is 0, drops the unfixed points seen by fewer
    // recorded key frames.
    virtual Builder &pruneMapPoints(int minKeyFrames) = 0;
    // Keeps the maxCount best-scoring points (ties: higher id first).
    virtual Builder &keepBestMapPoints(std::uint64_t maxCount, const Score &score) = 0;
    // Takes out the unfixed points the predicate names.
    virtual Builder &dropMapPoints(const std::function<bool(int mapPointId)> &drop) = 0;
    // Copies the slice out and lets go of the map.
    virtual void build(MapSlice &out) = 0;
};

} // namespace slam

#endif
