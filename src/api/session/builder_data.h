#ifndef ORVANTA_API_SESSION_BUILDER_DATA_H
#define ORVANTA_API_SESSION_BUILDER_DATA_H

// The settings record that every copy of one session builder shares.

#include "api/session/internal_api.h"
#include "orvanta/frontend.h"
#include "orvanta/vio.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CommandLineParameters;

namespace api {

struct BuilderData : orvanta::Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    std::unique_ptr<orvanta::Frontend> frontend;
    // The replay's settings, whose engine parameters already hold the
    // configuration; neither configuration text is parsed then.
    std::shared_ptr<CommandLineParameters> commandLineParameters;
    std::int32_t scaledInputWidth = -1;
    // The replay's per-camera intrinsics scales; negative means none given.
    std::vector<double> cameraScales;
    // The replay's per-camera widths of the images it will feed.
    std::vector<std::int32_t> cameraInputWidths;
    bool recordingOnly = false;
    InternalAPI::MapperCallback mapperCallback;
    InternalAPI::AutoExposureCallback autoExposureCallback;
    // How the session makes its odometry control and recorder.
    SessionParts parts = SessionParts::standard();
};

} // namespace api

#endif
