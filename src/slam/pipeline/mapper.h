#ifndef ORVANTA_SLAM_PIPELINE_MAPPER_H
#define ORVANTA_SLAM_PIPELINE_MAPPER_H

// Publishes the SLAM map as the public mapping output after every step: to
// an internal callback (dense reconstruction) and to the session's mapper
// callback. The session fills the parts table's builder with the
// implementation, which sits above slam (it makes public cameras and frames
// and delivers through the session's output processor).
//
// The classic SLAM pipeline builds one when the session has a mapper callback
// or dense reconstruction is on, and calls it from the thread that runs its
// steps (the SLAM worker, or the odometry's thread when SLAM runs inline):
// `addKeyFrame` for a kept key frame, then `updateKeyFrames`, `setMesh` and
// `triggerCallback(false)` after every step; at shutdown, on the thread that
// ends SLAM, `updateKeyFrames`, `triggerCallback(true)` and
// `waitForFinalOutput`. The sliding-window back end has no mapper. The map
// and key-frame references are read during the call only; the published key
// frames are the mapper's own records.

#include <functional>
#include <memory>

namespace orvanta::mapping {
struct MapperOutput;
}
namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

class Mapper {
public:
    // The internal callback (dense reconstruction's hand-over), run on the
    // publishing thread before the session's callback sees the output; it may
    // keep the output. Empty for none.
    using OutputCallback = std::function<void(std::shared_ptr<orvanta::mapping::MapperOutput>)>;

    // Publishes a key frame with the frame set it was made from: its frames
    // (sharing the frame set's images) posed from the key frame's map pose
    // (first camera to map) and rolling-shutter motion, its point cloud and
    // markers. Cameras still unset are taken from this frame set; throws "no
    // depth frame available" when its depth source has no depth image.
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    // Brings the published key frames and map points in line with the map:
    // re-poses the frames of key frames that moved, drops key frames and map
    // points the map no longer has, and marks them changed for the next output.
    virtual void updateKeyFrames(const Map &map) = 0;
    // A null mesh keeps the current one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds and delivers one output: a copy of everything published, with
    // the key frames and map points changed since the last output. It goes to
    // the internal callback on this thread, then, when the session has a
    // mapper callback, to the output processor (which delivers it on its own
    // thread, or on this one when it has none). `finalMap` marks the last one.
    virtual void triggerCallback(bool finalMap) = 0;
    // Returns once the output of triggerCallback(true) has been consumed
    // (delivered or dropped); at once when it never went to the output
    // processor.
    virtual void waitForFinalOutput() = 0;
    virtual ~Mapper() = default;
};

} // namespace slam

#endif
