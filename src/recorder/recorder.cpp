#include "recorder/recorder.h"

#include "util/error.h"

namespace recorder {

Recorder::~Recorder() = default;

// Sessions reach recording only through this factory; until the recording
// folder writer is part of the build, asking for one is a clear failure.
std::unique_ptr<Recorder> Recorder::create(const std::string &folder, const odometry::Parameters &,
                                           const std::string &) {
    util::throwError("Recording to `%s` is not available in this build.", folder.c_str());
}

} // namespace recorder
