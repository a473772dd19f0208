#ifndef ORVANTA_TRACKER_FRAME_DEPTH_FRAME_FACTORY_H
#define ORVANTA_TRACKER_FRAME_DEPTH_FRAME_FACTORY_H

// Attaches disparity-based depth frames to the first frame of rectified
// stereo frame pairs, for stereo point clouds.

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class DepthFrameFactory {
public:
    // The parameters must outlive the factory.
    static std::unique_ptr<DepthFrameFactory> create(const odometry::Parameters &parameters);
    virtual ~DepthFrameFactory();
    // Frames of one set, primary first. Does nothing unless the first two are
    // image frames of a rectified pair and the first has no depth yet.
    virtual void attachStereoDepth(std::vector<Frame *> frames) = 0;
};

} // namespace tracker

#endif
