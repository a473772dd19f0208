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
    // Publishes a key frame with the frame set it was made from and its
    // record: its frames (sharing the frame set's images) posed from the key
    // frame's map pose (first camera to map) and rolling-shutter motion, the
    // record's point cloud, its markers. Cameras still unset are taken from
    // this frame set; throws "no depth frame available" when its depth source
    // has no depth image.
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                             std::shared_ptr<const reconstruction::KeyFrameRecord> record) = 0;
    // Brings the published key frames in line with the published map's
    // record, and the map points with the map: re-poses the frames of key
    // frames whose record was re-made (moved), drops key frames the record
    // and map points the map no longer has, and marks them changed for the
    // next output.
    virtual void updateKeyFrames(const Map &map, const reconstruction::MapRecord &published) = 0;
    // A null mesh keeps the current one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds and delivers one output: a copy of everything published, with
    // the key frames and map points changed since the last output. When the
    // session has a mapper callback it goes to the output processor (which
    // delivers it on its own thread, or on this one when it has none).
    // `finalMap` marks the last one.
    virtual void triggerCallback(bool finalMap) = 0;
    // Returns once the output of triggerCallback(true) has been consumed
    // (delivered or dropped); at once when it never went to the output
    // processor.
    virtual void waitForFinalOutput() = 0;
    virtual ~Mapper() = default;
};

} // namespace slam

#endif
