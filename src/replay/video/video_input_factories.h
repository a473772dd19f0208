#ifndef ORVANTA_REPLAY_VIDEO_VIDEO_INPUT_FACTORIES_H
#define ORVANTA_REPLAY_VIDEO_VIDEO_INPUT_FACTORIES_H

// The two kinds of frame input behind VideoInput::build.

#include "replay/video/video_input.h"

namespace replay {

// Frames strictly in file order, decoded ahead on a worker thread with
// `readAhead` (else on the caller's thread, one frame ahead).
std::unique_ptr<VideoInput> createQueuedVideoInput(const VideoInput::Settings &settings);

// Decodes the whole source (up to the limit) in `preload` and serves frames
// by number.
std::unique_ptr<VideoInput> createPreloadedVideoInput(const VideoInput::Settings &settings);

} // namespace replay

#endif
