#ifndef ORVANTA_SLAM_MAPPING_MAP_CULLING_H
#define ORVANTA_SLAM_MAPPING_MAP_CULLING_H

// Keeps the SLAM map small: drops the map points only one key frame saw and
// that carry no descriptors, weakly observed points of an older key frame,
// and the oldest key frame beyond the key-frame bound.

#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
struct KeyFrame;

class MapCulling {
public:
    // Copied from the SLAM parameters at construction.
    struct Settings {
        // Newest key frames that cullMap leaves alone.
        int protectedNewestKeyFrames = 3;
        // Points with descriptors seen by fewer key frames are culled.
        int minObservingKeyFrames = 2;
        // Key-frame bound; 0 turns it off.
        unsigned maxKeyFrames = 200;

        static Settings from(const odometry::ParametersSlam &parameters);
    };

    static std::unique_ptr<MapCulling> build(const odometry::ParametersSlam &parameters);
    virtual ~MapCulling();

    // Removes the map points that only this key frame observes and that have
    // no descriptors, and the key points stored for it.
    virtual void cullKeyFrame(Map &map, const KeyFrame &keyFrame) = 0;
    // Culls the weakly observed points (with descriptors) of the key frame
    // just older than the protected newest ones, then removes the lowest-id
    // key frame when the map holds more than the bound. True when a key frame
    // was removed.
    virtual bool cullMap(Map &map) = 0;
};

} // namespace slam

#endif
