#ifndef ORVANTA_SLAM_PIPELINE_MAPPER_H
#define ORVANTA_SLAM_PIPELINE_MAPPER_H

// Publishes the SLAM map as the public mapping output after every step, built
// from the pipeline's record of the published map (the record dense
// reconstruction is fed from), to the session's mapper callback. The session
// fills the parts table's builder with the implementation, which sits above
// slam (it makes public cameras and frames and delivers through the
// session's output processor).
//
// The classic SLAM pipeline builds one when the session has a mapper callback
// or dense reconstruction is on, and calls it from the thread that runs its
// steps (the SLAM worker, or the odometry's thread when SLAM runs inline):
// `addKeyFrame` for a kept key frame, then `setMesh`, `updateKeyFrames` and
// `triggerCallback(false)` after every step; at shutdown, on the thread that
// ends SLAM, `updateKeyFrames`, `triggerCallback(true)` and
// `waitForFinalOutput`. The sliding-window back end has no mapper. The map
// and key-frame references are read during the call only; the published key
// frames are the mapper's own records.

#include <memory>

namespace reconstruction {
struct KeyFrameRecord;
struct MapRecord;
struct Mesh;
} // namespace reconstruction
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

class Mapper {
public:
    // Publishes a kept key frame with the frame set it was made from and its
    // record: its frames (sharing the frame set's images) posed from the key
    // frame's map pose (first camera to map, metres) and rolling-shutter
    // motion, the record's point cloud (none when `record` or its cloud is
    // null), its markers and the map points it observes. Cameras still unset
    // are taken from this frame set. A key frame published again replaces
    // its earlier publication. The mapper keeps `record` as the record the
    // frames were derived from. Throws "no depth frame available" when the
    // frame set's depth source has no depth image; the key frame is then not
    // published.
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                             std::shared_ptr<const reconstruction::KeyFrameRecord> record) = 0;
    // Brings the published key frames in line with `published` (the map
    // record of this step) and the map points with the map: a key frame
    // whose record in `published` is another object than the one its frames
    // were derived from was moved, and its frames are re-posed from the map;
    // key frames missing from `published` or from the map, and map points
    // the map no longer has, are dropped. Every key frame and map point so
    // changed is listed in the next output.
    virtual void updateKeyFrames(const Map &map, const reconstruction::MapRecord &published) = 0;
    // The mesh of the following outputs (shared with them); a null mesh, or
    // the current one again, keeps the current one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds and delivers one output: a copy of everything published, with
    // the ids of the key frames (descending) and map points (ascending)
    // changed since the last output. When the session has a mapper callback
    // it goes to the output processor (which delivers it on its own thread,
    // or on this one when it has none); otherwise it is dropped at once.
    // Once an output has been consumed, the published frames of the key
    // frames it announced first give up their images. `finalMap` marks the
    // last one.
    virtual void triggerCallback(bool finalMap) = 0;
    // Blocks until the output of triggerCallback(true) has been consumed
    // (delivered or dropped); returns at once when it never went to the
    // output processor.
    virtual void waitForFinalOutput() = 0;
    virtual ~Mapper() = default;
};

} // namespace slam

#endif
