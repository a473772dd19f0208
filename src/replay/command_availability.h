#ifndef ORVANTA_REPLAY_COMMAND_AVAILABILITY_H
#define ORVANTA_REPLAY_COMMAND_AVAILABILITY_H

#include <string>

namespace replay {

// util::isCommandAvailable, remembered once true: every video opened asks
// for ffmpeg and ffprobe, and each check starts a process.
bool isCommandAvailableCached(const std::string &program);

} // namespace replay

#endif
