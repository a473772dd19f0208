#ifndef ORVANTA_RECONSTRUCTION_FUSION_KEY_FRAME_INPUT_H
#define ORVANTA_RECONSTRUCTION_FUSION_KEY_FRAME_INPUT_H

// One key frame as the reconstruction reads it: the frames and the point
// cloud of a published key frame, shared, with the colour frame possibly
// replaced by the reconstruction's own copy.

#include "orvanta/mapping.h"

#include <cstdint>
#include <memory>

namespace reconstruction {

struct KeyFrameInput {
    std::int64_t id = 0;
    // Its camera pose places the point cloud.
    std::shared_ptr<const orvanta::mapping::Frame> primaryFrame;
    // Null when the key frame has no colour frame.
    std::shared_ptr<const orvanta::mapping::Frame> colourFrame;
    // In the primary camera's coordinates; null when the key frame has none.
    std::shared_ptr<const orvanta::mapping::PointCloud> pointCloud;

    // The published key frame's own frames and cloud.
    static KeyFrameInput fromKeyFrame(const orvanta::mapping::KeyFrame &keyFrame);
};

} // namespace reconstruction

#endif
