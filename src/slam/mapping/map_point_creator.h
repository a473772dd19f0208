#ifndef ORVANTA_SLAM_MAPPING_MAP_POINT_CREATOR_H
#define ORVANTA_SLAM_MAPPING_MAP_POINT_CREATOR_H

// Gives a new key frame its map points: detects key points with descriptors
// in its first image, triangulates them (stereo or depth inside the frame
// set, or against the previous key frame), gives VIO track points the
// descriptors of their key points, matches the remaining key points to the
// local map by reprojection and resolves the key frame's new points that
// duplicate older ones. The key frame's key-point list is a work list: after
// each step it keeps only the key points still free. Frame sets that carry
// their own key points go to the descriptor-tracker map point creator instead.

#include "util/math/se3.h"

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
struct Feature;
} // namespace tracker

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

class MapPointCreator {
public:
    // Copied from the parameters at construction.
    struct Settings {
        // Key points detected per key frame; 0 turns detection, triangulation
        // and the local-map search off.
        unsigned keyPointCount = 500;
        // Stereo layouts: key points that stereo or depth cannot place are
        // matched to the local map, and triangulated against the previous key
        // frame.
        bool searchLocalMapForNonStereo = false;
        bool triangulateNonStereo = false;

        static Settings from(const odometry::Parameters &parameters);
    };

    // `layout` fixes the stereo layout (exactly two VIO frames), the choice of
    // the descriptor-tracker road and the detector's image size; it needs at
    // least one VIO frame. The counter is shared with the other map-point
    // creators and must outlive this one; the publisher may be null.
    static std::unique_ptr<MapPointCreator> build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                  const odometry::Parameters &parameters,
                                                  DebugPublisher *debugPublisher);
    static std::unique_ptr<MapPointCreator> build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                  const odometry::Parameters &parameters, const Settings &settings,
                                                  DebugPublisher *debugPublisher);
    virtual ~MapPointCreator();

    // `keyFrame` is in the map (stored or pending) with its pose and cameras;
    // `camera` is its camera 0 and `focalLength` the mean focal length of the
    // first VIO frame's camera. previousKeyFrame (null: none) is the key frame
    // whose coordinates previousToCurrent maps into keyFrame's. vioTracks may
    // be null. With mergeDuplicates a new point that duplicates an older one
    // takes the older one's observers and the older one goes; otherwise the
    // key frame's observation moves to the older point. Returns the number of
    // map points created or matched.
    virtual int createMapPoints(Map &map, KeyFrame &keyFrame, const KeyFrame *previousKeyFrame,
                                const tracker::FrameSet &frameSet, const std::vector<tracker::Feature> *vioTracks,
                                const Camera &camera, float focalLength, unsigned secondCameraId,
                                absl::flat_hash_map<int, int> &trackToMapPoint,
                                absl::flat_hash_map<int, int> &mapPointToTrack, const util::SE3d &previousToCurrent,
                                bool mergeDuplicates, bool deduplicateAllCameras) = 0;

    // Always false.
    virtual bool falseQuery(int a, int b, int c) const = 0;
};

} // namespace slam

#endif
