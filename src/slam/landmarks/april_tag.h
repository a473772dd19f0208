#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_H

// Finds the AprilTags of a frame set and adds them as landmark observations
// of the map's pending key frame. This build has no implementation;
// `useAprilTags` is refused when the pipeline is built.

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;

class AprilTag {
public:
    virtual ~AprilTag() = default;
    virtual void process(const tracker::FrameSet &frameSet, Map &map) = 0;
};

} // namespace slam

#endif
