/*
 * Refines poses by gathering a slice of the map, copying it into a private map, optimising that
 * copy and writing poses back only once the result is accepted. A key frame with an absolute pose
 * prior goes through the graph route over all key frames. Any other goes through a local route
 * over itself, its predecessor and, when enabled, fixed map points. Both routes refill the same
 * builder, slice and private map on each call, so calls on one instance must not overlap.
 */
#include "slam/optimization/pose_optimizer.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>

namespace slam {

namespace {

struct PoseOptimizerSettings {
    bool useMapPoints = true;
    std::uint32_t minMapPoints = 10;
    // Compared with a count of reprojections, not of distinct points: a point reported twice as an
    // inlier counts twice.
    std::uint32_t minInliers = 10;
    bool fixedMap = false;
};

PoseOptimizerSettings readPoseOptimizerSettings(const odometry::Parameters &parameters) {
    PoseOptimizerSettings s;
    parameters::copyPoseOptimizerSettings(s, parameters);
    return s;
}

class PoseOptimizerImpl final : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
        : settings(readPoseOptimizerSettings(parameters)), optimizer(MapOptimizer::build(parameters, 0)),
          privateMap(Map::build()), builder(MapSlice::builder()) {
        // Moves below a centimetre and a degree are not worth writing back.
        commit.translationThreshold = 0.01f;
        commit.rotationThresholdDegrees = 1.0f;
    }

    bool optimize(Map &map, KeyFrame &keyFrame, bool withoutMapPoints) override {
        // The prior alone decides the route. The graph route ignores withoutMapPoints and does not
        // assign keyFrame.pose itself; new poses reach the map through the copy-back.
        if (map.keyFramePrior(keyFrame.id, KeyFramePrior::ABSOLUTE_POSE) != nullptr) return optimizeKeyFrameGraph(map);
        return optimizeAgainstMapPoints(map, keyFrame, withoutMapPoints);
    }

    std::shared_ptr<cv::Mat> debugImage(const Map &, std::shared_ptr<cv::Mat> image, const KeyFrame &) override {
        return image;
    }
    bool isMarkedMapPoint(int) const override { return false; }
    bool isOutlierMapPoint(int id) const override { return outliers.count(id) > 0; }

private:
    bool optimizeKeyFrameGraph(Map &map) {
        builder->reset(map).addFixedCameras().addAllKeyFrames(true);
        copyIntoPrivateMap(map);
        // Only status 2 counts as failure here; after any other status the poses are copied back.
        if (optimizer->optimize(*privateMap, slice) == 2) return false;
        commit.source = privateMap.get();
        commit.target = &map;
        slice.copyOptimizedValues(commit);
        return true;
    }

    bool optimizeAgainstMapPoints(Map &map, KeyFrame &keyFrame, bool withoutMapPoints) {
        const bool withMapPoints = settings.useMapPoints && !withoutMapPoints;
        builder->reset(map).addFixedCameras().addKeyFrame(keyFrame.id);
        // Over a fixed map the key frame before is the session's own, placed
        // by the same drifting odometry: held fixed, the odometry link carried
        // its error on to every later key frame. Free, it answers to the
        // map's points too.
        const bool freePrevious = settings.fixedMap && keyFrame.previous != nullptr && withMapPoints;
        if (keyFrame.previous != nullptr) {
            if (freePrevious)
                builder->addKeyFrame(keyFrame.previous->id);
            else
                builder->addFixedKeyFrame(keyFrame.previous->id);
        }
        // The points enter as fixed, so they constrain the poses without being moved. The
        // predecessor's points are added only when it is free, since a fixed pose has nothing to
        // gain from them.
        if (withMapPoints) {
            MapSlice::Builder::MapPointFilter filter;
            filter.fixed = true;
            filter.minObservations = 2;
            filter.descriptorRequirement = 1;
            builder->addFilteredMapPointsOfKeyFrame(keyFrame.id, filter);
            if (freePrevious) builder->addFilteredMapPointsOfKeyFrame(keyFrame.previous->id, filter);
        }
        copyIntoPrivateMap(map);
        // The odometry's own absolute prior would only pull the pose back.
        if (withoutMapPoints) privateMap->removeKeyFramePrior(keyFrame.id, KeyFramePrior::ODOMETRY_POSE);
        // Counted on the private copy, after the filter has chosen the points. With a minimum of
        // 10, nine copied points end the call before the optimiser runs and ten let it go on.
        if (withMapPoints && privateMap->mapPointCount() < settings.minMapPoints) return false;
        if (optimizer->optimize(*privateMap, slice) == 2) return false;
        if (!withoutMapPoints && !removeOutliersAndCheckSuccess(map)) return false;
        // A freed predecessor may have moved too, but its new pose stays in the private map.
        keyFrame.pose = privateMap->keyFrame(keyFrame.id, true).pose;
        return true;
    }

    // The builder must already hold the whole selection: this turns it into the slice and fills
    // the private map. Changes meant for the copy alone, such as dropping a prior, have to come
    // after this call.
    void copyIntoPrivateMap(Map &map) {
        builder->build(slice);
        slice.copyInto(map, *privateMap);
        // Absolute pose priors count only on a map aligned to them.
        privateMap->setAbsoluteAligned(map.isAbsoluteAligned());
    }

    bool removeOutliersAndCheckSuccess(Map &map) {
        outliers.clear();
        std::uint32_t inliers = 0;
        // One outlier report is enough to list a point, even if another report of it is an inlier.
        // The hasObservation check lets the same pair be reported again after its observation has
        // gone.
        optimizer->classifyReprojections(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
            if (!outlier) {
                ++inliers;
                return;
            }
            outliers.insert(mapPointId);
            if (map.hasObservation(keyFrameId, mapPointId)) map.removeObservation(keyFrameId, mapPointId);
        });
        // With minInliers at 10, 12 reports of which 3 are outliers leave 9 inliers and the result
        // is rejected. With map points switched off in the settings, the count is not a criterion.
        return !settings.useMapPoints || inliers >= settings.minInliers;
    }

    const PoseOptimizerSettings settings;
    std::unique_ptr<MapOptimizer> optimizer;
    // Rebuilt only by removeOutliersAndCheckSuccess; a graph run, or a run without map points,
    // keeps the ids of an earlier call.
    absl::flat_hash_set<int> outliers;
    std::unique_ptr<Map> privateMap;
    MapSlice slice;
    std::unique_ptr<MapSlice::Builder> builder;
    // The thresholds are set once in the constructor; source and target are borrowed pointers, set
    // again before each copy-back.
    MapSlice::CopyOptimizedValuesArgs commit;
};

} // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::build(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

} // namespace slam
