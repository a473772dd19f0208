#ifndef ORVANTA_SLAM_MAPPING_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_H
#define ORVANTA_SLAM_MAPPING_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_H

// Map points of key frames whose frame sets carry their own key points with
// descriptors: SLAM's own descriptor tracker follows them from key frame to
// key frame (its predictions come from the map and the motion since the
// previous key frame), the tracks become map points like VIO tracks do, and
// a detected key point that ended up with two map points (one from the VIO
// tracks, one from these tracks) keeps only the older one.

#include "util/math/se3.h"

#include <absl/container/flat_hash_map.h>

#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace tracker {
class DescriptorTracker;
class FrameSet;
struct OverlapRect;
} // namespace tracker

namespace slam {

class Map;
struct KeyFrame;

class DescriptorTrackerMapPointCreator {
public:
    using TrackerFactory = std::function<std::unique_ptr<tracker::DescriptorTracker>(
        int kind, const std::vector<tracker::OverlapRect> &overlaps, const odometry::Parameters &parameters)>;

    // Copied at construction.
    struct Settings {
        // Merge the map points of one key point made twice (by the VIO tracks'
        // stored associations and by these tracks).
        bool reportAssociations = false;
        // Metres along a key point's ray where a point without a map point
        // is predicted.
        double priorStereoDepth = 3.0;

        static Settings from(const odometry::Parameters &parameters);
    };

    // Keeps its own copy of the parameters; the counter is shared with the
    // other map-point creators and must outlive this one.
    static std::unique_ptr<DescriptorTrackerMapPointCreator> build(unsigned &nextMapPointId,
                                                                   const odometry::Parameters &parameters);
    // The same with other settings and another descriptor tracker (built on
    // the first call).
    static std::unique_ptr<DescriptorTrackerMapPointCreator> build(unsigned &nextMapPointId,
                                                                   const odometry::Parameters &parameters,
                                                                   const Settings &settings,
                                                                   TrackerFactory trackerFactory);
    virtual ~DescriptorTrackerMapPointCreator();

    // Tracks the first two VIO frames of `frameSet` (only when there is a
    // previous key frame, whose coordinates previousToCurrent maps into
    // keyFrame's) and gives keyFrame the tracks' map points. The track tables
    // are the caller's, as for the VIO map point creator. Returns 1.
    virtual int processSlamDescriptorTracker(Map &map, KeyFrame &keyFrame, bool hasPreviousKeyFrame,
                                             const util::SE3d &previousToCurrent,
                                             absl::flat_hash_map<int, int> &trackToMapPoint,
                                             absl::flat_hash_map<int, int> &mapPointToTrack,
                                             const tracker::FrameSet &frameSet) = 0;
};

} // namespace slam

#endif
