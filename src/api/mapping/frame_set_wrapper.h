#ifndef ORVANTA_API_MAPPING_FRAME_SET_WRAPPER_H
#define ORVANTA_API_MAPPING_FRAME_SET_WRAPPER_H

// The public frame set of one published key frame: its primary, secondary,
// colour and depth frames built from a tracker frame set, and the two image
// operations, answered through the undistorters and depth aligners that one
// mapper shares between all its frame sets.

#include "api/mapping/camera_keyed_cache.h"
#include "orvanta/mapping.h"

#include <array>
#include <memory>

namespace tracker {
class FrameSet;
}

namespace slam {

class FrameSetWrapper : public orvanta::mapping::FrameSet {
public:
    using Camera = std::shared_ptr<const orvanta::Camera>;
    // Angular velocity, then velocity, in primary-camera coordinates.
    using Motion = std::array<double, 6>;

    // Any camera may be null; frames get zero poses.
    FrameSetWrapper(const tracker::FrameSet &frameSet, Camera primaryCamera, Camera secondaryCamera, Camera depthCamera,
                    bool depthAligned, std::shared_ptr<ImageToolCaches> caches, const Motion &motion);
    // Shares the frames.
    FrameSetWrapper(const FrameSetWrapper &) = default;

    // A copy with frames of its own (images shared), for one output: later
    // changes to this wrapper's frames do not reach it.
    std::shared_ptr<FrameSetWrapper> clone() const;

    std::shared_ptr<orvanta::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<const orvanta::mapping::Frame> &target) const override;
    std::shared_ptr<orvanta::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<const orvanta::mapping::Frame> &distortedFrame) const override;

    bool depthAligned() const { return aligned; }
    const Motion &motion() const { return keyFrameMotion; }

private:
    bool aligned;
    std::shared_ptr<ImageToolCaches> caches;
    Motion keyFrameMotion;
};

} // namespace slam

#endif
