#ifndef ORVANTA_ODOMETRY_UPDATE_TRACK_STORE_UPDATE_H
#define ORVANTA_ODOMETRY_UPDATE_TRACK_STORE_UPDATE_H

// Records the tracked features of one frame set in the newest entry of the
// pose-trail track store (pixels, normalized points, readout position and,
// for features seen by two cameras, a stereo-triangulated point) and lists
// the candidate tracks of the visual update.

#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/camera_poses.h"

#include <cstddef>
#include <map>
#include <vector>

namespace tracker {
struct Feature;
}

namespace odometry {

class Output;
struct Parameters;

// Diagnostics of the track-store update of one frame.
struct TrackStoreVisualization {
    // Per track motion record: point, corrected point, velocity; in pixels
    // once the update is done.
    std::vector<PoseTrailTracks::MotionRecord> motion;
    std::map<int, PoseTrailTracks::TrackHistory> tracks;
};

// The newest entry must exist (an empty trail is an index error). A feature
// whose pixel cannot be unprojected or whose stereo triangulation fails is
// left out. A stereo feature whose point is farther than the far-track limit
// (when that check is on) loses its second view, also in `features`.
void updateTrackStoreFromFrame(PoseTrailTracks &trackStore, std::vector<tracker::Feature> &features, Output &output,
                               std::vector<std::size_t> &candidates, const CameraFrameList &frames,
                               const Parameters &parameters, TrackStoreVisualization *visualization);

} // namespace odometry

#endif
