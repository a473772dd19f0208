#ifndef ORVANTA_OAK_SESSION_ENGINE_H
#define ORVANTA_OAK_SESSION_ENGINE_H

// How a device session makes its engine session. The default goes through
// the public builder; tests put a recording double in its place.

#include "api/session/polling_api.h"
#include "orvanta/oak_plugin.h"

#include <functional>
#include <memory>
#include <string>

namespace orvanta {
namespace daiPlugin {
namespace internal {

struct EngineSettings {
    std::string configurationYaml;
    std::string calibrationJson;
    // The size the calibration is scaled to.
    int width = 0;
    int height = 0;
    std::string recordingFolder;
    bool recordingOnly = false;
    // Either may be empty.
    MapperCallback mapperCallback;
    std::function<void(const AutoExposureOutput &)> autoExposureCallback;
};

using EngineFactory = std::function<std::unique_ptr<api::PollingAPI>(const EngineSettings &)>;

// The factory sessions use now.
const EngineFactory &engineFactory();
// Replaces it; an empty factory puts the default back.
void setEngineFactory(EngineFactory factory);

} // namespace internal
} // namespace daiPlugin
} // namespace orvanta

#endif
