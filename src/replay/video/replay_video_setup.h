#ifndef ORVANTA_REPLAY_VIDEO_REPLAY_VIDEO_SETUP_H
#define ORVANTA_REPLAY_VIDEO_REPLAY_VIDEO_SETUP_H

// Opens the frame source of every camera a replay reads and settles the
// frame subsampling and the size each camera delivers to the engine.

#include "replay/reader/input.h"
#include "replay/video/replay_video_inputs.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <vector>

struct CommandLineParameters;

namespace replay {

struct VideoSetupResult {
    std::vector<int> cameras; // cameras with a frame source
    std::unique_ptr<odometry::ReplayVideoInputs> inputs;
};

VideoSetupResult setUpVideos(const odometry::InputI &reader, const CommandLineParameters &record,
                             const nlohmann::json &calibration, bool ffmpeg);

} // namespace replay

#endif
