#include "recorder/recorder.h"

#include "recorder/recorder_impl.h"
#include "util/io/file_util.h"

namespace recorder {

Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::create(const std::string &folder, const odometry::Parameters &parameters,
                                           const std::string &fileName) {
    // Not checked here: an unusable folder shows as the data file failing to
    // open.
    util::makeDirectories(folder);
    return std::make_unique<RecorderImpl>(folder, parameters, fileName);
}

} // namespace recorder
