#ifndef ORVANTA_REPLAY_SESSION_REPLAY_BUILDER_DATA_H
#define ORVANTA_REPLAY_SESSION_REPLAY_BUILDER_DATA_H

// The state that every copy of one replay builder shares.

#include "orvanta/replay.h"
#include "orvanta/vio.h"

#include <memory>
#include <string>
#include <vector>

struct CommandLineParameters;

namespace replay {

struct ReplayBuilderData : orvanta::Replay::Builder::Data {
    ReplayBuilderData(std::string dataFolder, orvanta::Vio::Builder vioBuilder)
        : dataFolder(std::move(dataFolder)), vioBuilder(std::move(vioBuilder)) {}

    std::string dataFolder;
    // Replaces the folder's vio_config.yaml; must exist when given.
    std::string customParametersPath;
    orvanta::Vio::Builder vioBuilder;
    bool ffmpeg = true;
    bool ignoreFolderConfiguration = false;
    // Used instead of a fresh record when given.
    std::shared_ptr<CommandLineParameters> parameters;
    // Extra -key=value arguments, applied last; the first is a program name.
    std::vector<std::string> arguments;
    double targetFrameRate = -1.0;
    std::vector<int> targetFrameWidths;
    double startTime = 0;
    double stopTime = 0;
    bool hasStartTime = false;
    bool hasStopTime = false;
};

ReplayBuilderData &replayBuilderData(const orvanta::Replay::Builder &builder);

} // namespace replay

#endif
