#ifndef ORVANTA_SLAM_MAPPING_MAP_SEARCH_H
#define ORVANTA_SLAM_MAPPING_MAP_SEARCH_H

// Neighbourhood questions over the SLAM map (covisible key frames, the map
// points they see, following and nearest key frames) and the map's full
// consistency check. Keeps scratch containers between calls: one thread at a
// time, and a callback must not call back into the same search.

#include <functional>
#include <memory>
#include <vector>

namespace slam {

class Map;
struct KeyFrame;

class MapSearch {
public:
    using IdCallback = std::function<void(int)>;

    static std::unique_ptr<MapSearch> build();
    virtual ~MapSearch();

    // Every other key frame sharing at least `minShared` (and at least one)
    // map points with `keyFrame`, ascending id.
    virtual void findCovisibleKeyFrames(const Map &map, const KeyFrame &keyFrame, const IdCallback &callback,
                                        int minShared) = 0;
    // The map points the covisible key frames see, each once, grouped by key
    // frame in ascending id and in each key frame's observation order. Without
    // `includeOwn` the key frame's own points are never reported.
    virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame, const IdCallback &callback,
                                             bool includeOwn, int minShared) = 0;
    // Throws "Orvanta error: x:<line>" at the first broken link it finds.
    virtual void fullConsistencyCheck(const Map &map) = 0;
    // At most `maxCount` stored key frames with a larger id, ascending.
    virtual std::vector<const KeyFrame *> nextKeyFrames(const Map &map, const KeyFrame &keyFrame, int maxCount) = 0;
    // The listed key frame whose point-cloud centre lies nearest to the query
    // key frame's, strictly within `maxDistance` metres (the first of equals);
    // null when none is, or when the query key frame has no point cloud.
    virtual const KeyFrame *findNearestKeyFrame(const Map &map, const std::vector<int> &keyFrameIds,
                                                const KeyFrame &keyFrame, float maxDistance) = 0;
};

} // namespace slam

#endif
