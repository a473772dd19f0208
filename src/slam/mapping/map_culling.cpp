// Map-point and key-frame culling after each key frame.

#include "slam/mapping/map_culling.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <algorithm>

namespace slam {
namespace {

class MapCullingImpl final : public MapCulling {
public:
    explicit MapCullingImpl(const Settings &settings) : settings(settings) {}

    // A point survives here if a second key frame observes it or if it carries descriptors. Points
    // with descriptors are left for cullMap, which judges them later by their observer count.
    void cullKeyFrame(Map &map, const KeyFrame &keyFrame) override {
        // Read before anything is removed: the key frame's own list shrinks
        // with its points.
        const int keyFrameId = keyFrame.id;
        culled.clear();
        for (int mapPointId : map.observedMapPointIds(keyFrameId)) {
            if (map.mapPointObservationCount(mapPointId) > 1 || map.hasDescriptorObservations(mapPointId)) continue;
            culled.insert(mapPointId);
        }
        // Removed in one batch after the walk, since removing points inside the loop would change
        // the list being iterated.
        map.removeMapPoints(culled);
        if (map.hasFrameKeyPoints(keyFrameId)) map.removeFrameKeyPoints(keyFrameId);
    }

    bool cullMap(Map &map) override {
        // A negative setting counts as 0; cast unclamped to an unsigned size it would become huge
        // and stop all culling.
        const int skip = std::max(settings.protectedNewestKeyFrames, 0);
        // With skip 3, a map of three key frames returns here, before the key-frame bound is
        // looked at. With four, the candidate below is the oldest one.
        if (map.keyFrameCount() <= static_cast<std::size_t>(skip)) return false;
        auto candidate = map.keyFramesReversed().begin();
        for (int i = 0; i < skip; ++i) ++candidate;
        const int keyFrameId = candidate->id;

        culled.clear();
        for (int mapPointId : map.observedMapPointIds(keyFrameId)) {
            // With a minimum of 2, a point seen once is culled and one seen twice stays.
            const bool wellObserved = map.mapPointObservationCount(mapPointId) >=
                                      static_cast<std::size_t>(std::max(settings.minObservingKeyFrames, 0));
            if (wellObserved || !map.hasDescriptorObservations(mapPointId)) continue;
            culled.insert(mapPointId);
        }
        map.removeMapPoints(culled);

        // With a bound of 200, a map of 200 stays as it is and one of 201 loses a single key
        // frame; each call removes at most one.
        if (settings.maxKeyFrames == 0 || map.keyFrameCount() <= settings.maxKeyFrames) return false;
        map.removeKeyFrame(map.keyFrames().begin()->id, false);
        return true;
    }

private:
    const Settings settings;
    IdSet culled;
};

} // namespace

MapCulling::Settings MapCulling::Settings::from(const odometry::ParametersSlam &parameters) {
    Settings settings;
    settings.protectedNewestKeyFrames = parameters.mapCullingRounds;
    settings.minObservingKeyFrames = parameters.mapPointMinObservations;
    settings.maxKeyFrames = parameters.maxKeyFrames;
    return settings;
}

MapCulling::~MapCulling() = default;

std::unique_ptr<MapCulling> MapCulling::build(const odometry::ParametersSlam &parameters) {
    return std::make_unique<MapCullingImpl>(Settings::from(parameters));
}

} // namespace slam
