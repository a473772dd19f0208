#include "session_engine.h"

#include <utility>

namespace orvanta {
namespace daiPlugin {
namespace internal {
namespace {

// The session reads its outputs by polling; the plug-in's parameter sets
// ask for callbacks, which it never installs, so every output would be lost.
std::string withPolledOutputs(std::string yaml) {
    if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';
    return yaml + "pollOutputs: True\n";
}

std::unique_ptr<api::PollingAPI> buildEngine(const EngineSettings &settings) {
    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(withPolledOutputs(settings.configurationYaml))
                               .setCalibrationJSONScaled(settings.calibrationJson, settings.width, settings.height)
                               .setRecordingFolder(settings.recordingFolder)
                               .setRecordingOnly(settings.recordingOnly);
    if (settings.mapperCallback) builder = builder.setMapperCallback(settings.mapperCallback);
    if (settings.autoExposureCallback) builder = builder.setAutoExposureCallback(settings.autoExposureCallback);
    return buildPollingSession(builder);
}

EngineFactory &currentFactory() {
    static EngineFactory factory = buildEngine;
    return factory;
}

} // namespace

const EngineFactory &engineFactory() { return currentFactory(); }

void setEngineFactory(EngineFactory factory) { currentFactory() = factory ? std::move(factory) : buildEngine; }

} // namespace internal
} // namespace daiPlugin
} // namespace orvanta
