#ifndef ORVANTA_SLAM_MAPPING_VIO_MAP_POINT_MATCHER_H
#define ORVANTA_SLAM_MAPPING_VIO_MAP_POINT_MATCHER_H

// Gives the map points made from VIO feature tracks the descriptors of the
// key point that the SLAM detector found nearest to the track in the new
// key frame. In a stereo layout that key point has usually become a map
// point of its own; the two are merged into the track's point.

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <vector>

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class FrameSet;
struct Feature;
} // namespace tracker

namespace slam {

class Map;
class KeyPointsWithDescriptors;
struct KeyFrame;

class VioMapPointMatcher {
public:
    // Copied from the SLAM parameters at construction.
    struct Settings {
        // Pixels; a key point must lie strictly closer. Negative: off.
        float radius = -1.0f;
        // Pyramid scale step of the ORB detector.
        float scaleFactor = 1.2f;

        static Settings from(const odometry::ParametersSlam &parameters);
    };

    static std::unique_ptr<VioMapPointMatcher> build(bool stereo, const odometry::ParametersSlam &parameters);
    virtual ~VioMapPointMatcher();

    // `keyPoints` are the key frame's key points of camera 0. In a stereo
    // layout `newMapPointIds` are the points the stereo pass just made of
    // them, in key-point order, each with a copy of its key point's
    // descriptors (that is how the point of a key point is found); empty in
    // a monocular layout. `trackToMapPoint` maps VIO track ids to map points.
    // Returns the number of tracks matched to a key point.
    virtual int matchVioMapPoints(Map &map, const tracker::FrameSet &frameSet,
                                  const std::vector<tracker::Feature> &tracks,
                                  const KeyPointsWithDescriptors &keyPoints, const std::vector<int> &newMapPointIds,
                                  KeyFrame &keyFrame, const absl::flat_hash_map<int, int> &trackToMapPoint) = 0;
};

} // namespace slam

#endif
