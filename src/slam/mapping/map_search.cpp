// Covisibility, second neighbours, following and nearest key frames over the
// map, with scratch containers reused between calls.

#include "slam/mapping/map_search.h"

#include "slam/map/map.h"
#include "slam/mapping/map_consistency_check.h"
#include "util/sensors/point_cloud.h"

#include <absl/container/flat_hash_set.h>

#include <map>

namespace slam {
namespace {

// Dereferences the point cloud without a check, so callers must have ruled out a null one first,
// as findNearestKeyFrame does for both key frames.
Eigen::Vector3d cloudCentreInMap(const KeyFrame &keyFrame) {
    return keyFrame.pose * keyFrame.pointCloud->center.cast<double>();
}

class MapSearchImpl final : public MapSearch {
public:
    void findCovisibleKeyFrames(const Map &map, const KeyFrame &keyFrame, const IdCallback &callback,
                                int minShared) override {
        sharedCounts.clear();
        for (int mapPointId : map.observedMapPointIds(keyFrame.id)) {
            // A point the map does not hold has no observers to count.
            if (!map.hasMapPoint(mapPointId)) continue;
            for (int other : map.observingKeyFrames(mapPointId))
                if (other != keyFrame.id) ++sharedCounts[other];
        }
        // Only ids counted at least once are in the map, so a minShared of 0 or below acts like 1.
        // With counts {3: 12, 5: 4} and minShared 5, only key frame 3 is reported.
        for (const auto &[other, count] : sharedCounts)
            if (count >= minShared) callback(other);
    }

    void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame, const IdCallback &callback,
                                     bool includeOwn, int minShared) override {
        visitedMapPoints.clear();
        // Marking the key frame's own points as visited beforehand makes the insert below fail for
        // them, which is what keeps them from being reported.
        if (!includeOwn)
            for (int mapPointId : map.observedMapPointIds(keyFrame.id)) visitedMapPoints.insert(mapPointId);
        // The nested search fills sharedCounts and runs the lambda while iterating over it, so the
        // lambda and the caller's callback must not start another covisibility search on this
        // object.
        findCovisibleKeyFrames(
            map, keyFrame,
            [&](int neighborId) {
                if (!map.findKeyFrame(neighborId, false)) return;
                for (int mapPointId : map.observedMapPointIds(neighborId))
                    if (visitedMapPoints.insert(mapPointId).second) callback(mapPointId);
            },
            minShared);
    }

    void fullConsistencyCheck(const Map &map) override { checkMapConsistency(map, *this); }

    std::vector<const KeyFrame *> nextKeyFrames(const Map &map, const KeyFrame &keyFrame, int maxCount) override {
        std::vector<const KeyFrame *> result;
        if (maxCount <= 0) return result;
        for (const KeyFrame &candidate : map.keyFrames()) {
            // Nothing is sorted here: the ascending result, and the early break that keeps the
            // closest ids, both rest on map.keyFrames() yielding ids in ascending order.
            if (candidate.id <= keyFrame.id) continue;
            result.push_back(&candidate);
            if (static_cast<int>(result.size()) >= maxCount) break;
        }
        return result;
    }

    const KeyFrame *findNearestKeyFrame(const Map &map, const std::vector<int> &keyFrameIds, const KeyFrame &keyFrame,
                                        float maxDistance) override {
        if (maxDistance < 0.0f || keyFrameIds.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d reference = cloudCentreInMap(keyFrame);
        // Distances are compared squared, which saves the roots. For maxDistance 5 the bound
        // starts at 25, and a centre exactly 5 away fails the strict test, as does every candidate
        // when maxDistance is 0.
        float best = maxDistance * maxDistance;
        const KeyFrame *result = nullptr;
        for (int id : keyFrameIds) {
            if (id == keyFrame.id) continue;
            const KeyFrame &candidate = map.keyFrame(id, true);
            if (!candidate.pointCloud) continue;
            const float squared = static_cast<float>((cloudCentreInMap(candidate) - reference).squaredNorm());
            if (squared < best) {
                best = squared;
                result = &candidate;
            }
        }
        return result;
    }

private:
    // An ordered map, because its iteration order is the order in which neighbours are reported.
    std::map<int, int> sharedCounts;
    absl::flat_hash_set<int> visitedMapPoints;
};

} // namespace

MapSearch::~MapSearch() = default;

std::unique_ptr<MapSearch> MapSearch::build() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
