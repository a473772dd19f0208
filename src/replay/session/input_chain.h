#ifndef ORVANTA_REPLAY_SESSION_INPUT_CHAIN_H
#define ORVANTA_REPLAY_SESSION_INPUT_CHAIN_H

// The replay's pull-style input chain: the data reader, then every stage that
// the parameters and the tool options ask for, in the order in which the
// stages must see the samples.

#include "replay/reader/input.h"
#include "replay/video/replay_video_inputs.h"

#include <memory>
#include <string>
#include <vector>

struct CommandLineParameters;

namespace replay {

struct InputChainSources {
    std::shared_ptr<odometry::InputI> reader;
    std::vector<int> cameras; // cameras with a frame source
    std::unique_ptr<odometry::ReplayVideoInputs> videoInputs;
    std::string dataFolder;
    // Recorded time before which samples are skipped; 0 skips nothing.
    double skipUntilSeconds = 0;
};

// Takes the video inputs over; returns the last stage, the one to pull from.
std::shared_ptr<odometry::InputFilter> buildInputChain(InputChainSources sources, const CommandLineParameters &record);

} // namespace replay

#endif
