#ifndef ORVANTA_SLAM_MAPPING_VIO_MAP_POINT_CREATOR_H
#define ORVANTA_SLAM_MAPPING_VIO_MAP_POINT_CREATOR_H

// Turns feature tracks (of the odometry or of SLAM's own descriptor tracker)
// into map points: a track keeps one map point while it lives. The first key
// frame that sees a track places its point at once (from the track's depth or
// from the two views of a stereo pair) or remembers its view; a later key
// frame triangulates the point against the remembered view with the widest
// baseline. Every key frame seeing the track then observes the same point,
// and the track's descriptors are stored with it.

#include "tracker/descriptors/descriptor_store.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/records/feature.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace tracker {
class Frame;
}

namespace slam {

class Map;
struct KeyFrame;

// (frame index, key-point index, map point id): which detected key point a
// track's map point came from.
using TrackAssociation = FrameKeyPoints::Link;

// The tracks of one frame set, with their optional key points and descriptors.
struct VioTracks {
    std::vector<tracker::Feature> tracks;
    DescriptorStore descriptors;
    // Per track and view, the index of its entry in `descriptors` (-1: none).
    // Read only when it has exactly one entry per track.
    std::vector<std::array<std::int64_t, 2>> descriptorSlots;
    int frameNumber = -1;
};

class VioMapPointCreator {
public:
    // Copied from the parameters at construction.
    struct Settings {
        // Off: createVioMapPoints does nothing.
        bool createFromTracks = true;
        // Append the (frame, key point, map point) triples of new observations.
        bool reportAssociations = false;
        // Metres: a triangulated point must lie in minDistance < |X| <= maxDistance.
        double minDistance = 0.25;
        double maxDistance = 1000000.0;
        // Degrees: two key frames of one camera place a point only when its
        // rays part by at least this much (0: any angle).
        double minTriangulationDegrees = 0.0;

        static Settings from(const odometry::Parameters &parameters);
    };

    // The counter is shared with the other map-point creators and must
    // outlive this one.
    static std::unique_ptr<VioMapPointCreator> build(unsigned &nextMapPointId, const Settings &settings);
    virtual ~VioMapPointCreator();

    // `frames` are the frame set's VIO frames: frame index i is map camera i.
    // `trackToMapPoint` and `mapPointToTrack` are the caller's and survive
    // between calls; each call reduces them to the tracks it saw. Tracks
    // absent from a call have ended: a track id seen again later starts a
    // new map point.
    virtual void createVioMapPoints(Map &map, KeyFrame &keyFrame, absl::flat_hash_map<int, int> &trackToMapPoint,
                                    absl::flat_hash_map<int, int> &mapPointToTrack,
                                    std::vector<TrackAssociation> &associations,
                                    const std::vector<const tracker::Frame *> &frames, const VioTracks &tracks) = 0;

    // Tracks that wait for a second view to be triangulated.
    virtual std::size_t pendingTrackCount() const = 0;
};

} // namespace slam

#endif
