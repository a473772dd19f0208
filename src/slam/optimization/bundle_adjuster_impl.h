#ifndef ORVANTA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_IMPL_H
#define ORVANTA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_IMPL_H

#include "slam/mapping/map_search.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/bundle_adjuster_settings.h"
#include "slam/optimization/map_optimizer.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <set>

namespace slam {

class BundleAdjusterImpl final : public BundleAdjuster {
public:
    explicit BundleAdjusterImpl(const odometry::Parameters &parameters);

    Status localBundleAdjustment(Map &map, int minKeyFrameId, const MapSlice::Builder::Score &score) override;
    Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds,
                               const MapSlice::Builder::Score &score) override;
    Status globalBundleAdjustment(Map &map) override;
    Status loopClosureBundleAdjustment(Map &map, int loopKeyFrameId) override;
    void disableFirstKeyFrameAnchor() override { anchorFirstKeyFrame = false; }
    bool lastSliceHasMapPoint(int id) const override { return builder->hasMapPoint(id); }
    bool lastSliceFixesMapPoint(int id) const override {
        return lastSlice.fixed.count({VariableId::MAP_POINT, id}) > 0;
    }
    bool lastSliceHasKeyFrame(int id) const override { return builder->hasKeyFrame(id); }
    bool lastSliceFixesKeyFrame(int id) const override {
        return lastSlice.fixed.count({VariableId::KEY_FRAME, id}) > 0;
    }
    bool isLastReferenceKeyFrame(int id) const override { return lastSlice.gaugeKeyFrameId == id; }
    void afterRun(int) override {}
    MapOptimizer &mapOptimizer() override { return *optimizer; }
    const MapSlice &prepareGlobalSlice(Map &map) override;

private:
    void begin(Map &map);
    void addCameras(Map &map);
    bool countsTooSmall() const;
    bool selectGlobalSlice(Map &map);
    // Solves the built slice, writes it back when asked and cleans the map.
    Status solveAndClean(Map &map, bool commit);
    void removeOutliersAndUpdateDepths(Map &map);
    // Leaves out of the slice the points that pin no depth yet.
    void dropWeakDepthPoints(const Map &map);

    const BundleAdjusterSettings settings;
    const double maxObservationDistanceSquared;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapSearch> search;
    std::unique_ptr<MapSlice::Builder> builder;
    bool anchorFirstKeyFrame = true;
    MapSlice lastSlice;
    absl::flat_hash_set<int> touchedMapPoints;
    absl::flat_hash_set<int> badMapPoints;
    // Each observer's world-to-body transform, taken once per clean-up:
    // a key frame observes hundreds of the adjusted points.
    absl::flat_hash_map<int, util::SE3d> observerInverses;
    absl::flat_hash_set<int> vioKeyFrames;
    // The points the last VIO adjustment took in past the parallax gate,
    // and this one's (swapped after each).
    absl::flat_hash_set<int> admittedMapPoints;
    absl::flat_hash_set<int> enteringMapPoints;
    std::set<int> covisibleCandidates;
    std::vector<const KeyFrame *> windowKeyFrames;
    MapSlice::CopyOptimizedValuesArgs commit;
    Status lastStatus = NOT_OPTIMIZED;
    // The newest key frame of the last loop adjustment; -1 before one.
    int lastLoopNewestKeyFrameId = -1;
};

} // namespace slam

#endif
