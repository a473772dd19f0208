#ifndef ORVANTA_REPLAY_VIDEO_REPLAY_VIDEO_INPUTS_H
#define ORVANTA_REPLAY_VIDEO_REPLAY_VIDEO_INPUTS_H

// The frame sources of a replay's cameras and the sizes they deliver.

#include "replay/video/video_input.h"

#include <map>
#include <memory>

namespace odometry {

struct ReplayVideoInputs {
    struct FrameSize {
        int width = 0; // delivered to the engine
        int height = 0;
        int videoWidth = 0; // decoded
        int videoHeight = 0;
        double scale = 1.0;
    };

    int frameSubsampling = -1; // keep every n-th video frame
    double frameRate = 0; // video rate / frameSubsampling
    std::map<int, FrameSize> frameSizes;
    std::map<int, std::unique_ptr<VideoInput>> videos;
};

} // namespace odometry

#endif
