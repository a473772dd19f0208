#ifndef ORVANTA_SLAM_PIPELINE_MAPPER_H
#define ORVANTA_SLAM_PIPELINE_MAPPER_H

// Publishes the SLAM map as the public mapping output after every step: to
// an internal callback (dense reconstruction) and to the session's mapper
// callback. The session fills the parts table's builder with the
// implementation, which sits above slam (it makes public cameras and frames
// and delivers through the session's output processor).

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
    using OutputCallback = std::function<void(std::shared_ptr<orvanta::mapping::MapperOutput>)>;

    // Publishes a key frame with the frame set it was made from.
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    // Brings the published key frames and map points in line with the map.
    virtual void updateKeyFrames(const Map &map) = 0;
    // A null mesh keeps the current one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds and delivers one output.
    virtual void triggerCallback(bool finalMap) = 0;
    // Returns once the output of triggerCallback(true) has been consumed.
    virtual void waitForFinalOutput() = 0;
    virtual ~Mapper() = default;
};

} // namespace slam

#endif
