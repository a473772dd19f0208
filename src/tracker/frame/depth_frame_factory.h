#ifndef ORVANTA_TRACKER_FRAME_DEPTH_FRAME_FACTORY_H
#define ORVANTA_TRACKER_FRAME_DEPTH_FRAME_FACTORY_H

// Attaches depth frames made from stereo frame pairs to the pairs' first
// frames, for stereo point clouds: disparity for a pair that is rectified as
// it stands, depth in the first image's pixels for a pair whose lenses
// distort (matched in its rectified version).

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
    // image frames of a stereo pair (the first carries the pair's
    // reprojection) and the first has no depth yet.
    virtual void attachStereoDepth(std::vector<Frame *> frames) = 0;
};

} // namespace tracker

#endif
