#ifndef ORVANTA_AFT_WINDOW_WINDOW_KEY_FRAME_CREATOR_H
#define ORVANTA_AFT_WINDOW_WINDOW_KEY_FRAME_CREATOR_H

// Turns the stream of samples into key frames of a sliding-window map: every
// sample advances the IMU pre-integration since the last key frame, and a
// sample with a frame set begins a new key frame (id, poses, the link to its
// predecessor, the predicted state) that the map holds pending until the
// step completes it from the frame input (frame number and time, cameras,
// still-scene prior, map points made from the tracks).

#include "slam/records/frame_input.h"
#include "slam/records/slam_aft.h"

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {
class DebugPublisher;
class Map;
} // namespace slam

namespace aft {

class KeyFrameCreator {
public:
    using Sample = slam::SlamAft::Sample;
    // `nextMapPointId` is the owner's counter, shared with its map-point
    // creators: 1 on the VIO side, 1,000,000,000 on the SLAM side.
    using Builder = std::function<std::unique_ptr<KeyFrameCreator>(
        unsigned &nextMapPointId, const odometry::Parameters &, bool isVioSide, slam::DebugPublisher *)>;

    // The one implementation: IMU pre-integration between key frames (none in
    // visual-only mode) and the map-point creators of the tracks.
    static std::unique_ptr<KeyFrameCreator> build(unsigned &nextMapPointId, const odometry::Parameters &parameters,
                                                  bool isVioSide, slam::DebugPublisher *debugPublisher);

    virtual ~KeyFrameCreator() = default;
    // True when the sample began a key frame, now the map's pending one.
    virtual bool addSample(slam::Map &map, const Sample &sample) = 0;
    // Requires the pending key frame of a preceding `addSample` that returned
    // true; the caller commits it afterwards.
    virtual void completeKeyFrame(slam::Map &map, const slam::FrameInput &frame) = 0;
    // For the newest key frame of the SLAM side's map; true when map points
    // were made.
    virtual bool createSlamMapPoints(slam::Map &map, const tracker::FrameSet &frameSet) = 0;
    // The debug view's query of a map point.
    virtual bool isDebugMapPoint(int mapPointId) const = 0;
    // The feature track the map point was made from, -1 when none.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;
};

} // namespace aft

#endif
