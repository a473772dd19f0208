/*
 * Gathers session settings through chained setters and turns them into a session. The setters
 * write into one shared BuilderData record and return a copy of the builder, so copies of a
 * builder act on the same record. Both build entry points run buildSession, which reads the
 * configuration, then the calibration, writes the side files, applies the mapping overrides and
 * finally creates the session inside a GuardedSession. That order matters, because later steps
 * read what earlier ones filled in or refused.
 */
#include "api/session/builder_data.h"
#include "api/session/guarded_session.h"
#include "api/session/polling_api.h"
#include "api/session/session_slam_settings.h"
#include "parameters/command_line_parameters.h"
#include "recorder/recorder.h"
#include "slam/map/map_file.h"
#include "util/base/error.h"
#include "util/base/error_boundary.h"

#include <sstream>

namespace orvanta {

Vio::Builder::Data::~Data() = default;
Vio::~Vio() = default;

namespace {

// The builder holds its record through the base type, so the concrete one is reached by a checked
// cast. A null pointer or another Data type ends in the internal error.
api::BuilderData &settingsOf(const std::shared_ptr<Vio::Builder::Data> &data) {
    auto *settings = dynamic_cast<api::BuilderData *>(data.get());
    if (!settings) util::throwInternalError(2365);
    return *settings;
}

// Engine parameters from the configuration text, unless the replay handed
// over a settings object that already holds them.
std::shared_ptr<CommandLineParameters> configuredSettings(const api::BuilderData &data, const std::string &yaml,
                                                          const std::string &json) {
    // The replay's object is returned itself, not a copy, so readCalibrationText later writes into
    // the object the replay holds. The two texts are not parsed in this case.
    if (data.commandLineParameters) return data.commandLineParameters;
    auto settings = std::make_shared<CommandLineParameters>(0, nullptr, true);
    if (!yaml.empty()) {
        std::istringstream stream(yaml);
        settings->parameters.setFromYaml(stream);
        if (!json.empty()) util::throwError("must have either calibration YAML or JSON");
    } else if (!json.empty()) {
        std::istringstream stream(json);
        settings->parameters.setFromJson(stream);
    }
    return settings;
}

// One scale per calibration camera: the replay's input width wins, then its
// explicit scale, then the common scale of setCalibrationJSONScaled.
std::vector<double> cameraScales(const api::BuilderData &data, const std::vector<api::CameraCalibration> &cameras) {
    // Negative stands for no common scale, and so it stays when no input width was set.
    double commonScale = -1.0;
    if (data.scaledInputWidth >= 1) {
        // Needs at least one camera, which buildSession has checked. The first camera alone fixes
        // the common scale: an input width of 960 against a calibrated 1920 gives 0.5, also for
        // cameras of other widths.
        const int width = cameras.front().imageWidth;
        if (width < 1)
            util::throwError("setCalibrationJSONScaled() requires image dimensions to be specified in the "
                             "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
                             "\"imageWidth\": 1920");
        commonScale = static_cast<double>(data.scaledInputWidth) / width;
    }
    // A camera for which no rule below applies keeps 1.0.
    std::vector<double> scales(cameras.size(), 1.0);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const int calibrated = cameras[i].imageWidth;
        // The per-camera lists may be shorter than the camera list; a camera past the end counts
        // as having no input width.
        const int input = i < data.cameraInputWidths.size() ? data.cameraInputWidths[i] : -1;
        // An input of 640 against a calibrated 1280 gives 0.5. Equal widths leave 1.0 and still
        // end the search, so an explicit scale for that camera is then not looked at.
        if (calibrated >= 1 && input >= 1) {
            if (input != calibrated) scales[i] = static_cast<double>(input) / calibrated;
        } else if (i < data.cameraScales.size() && data.cameraScales[i] >= 0.0) {
            scales[i] = data.cameraScales[i];
        } else if (commonScale >= 0.0) {
            scales[i] = commonScale;
        }
    }
    return scales;
}

void readCalibrationText(const std::string &calibration, CommandLineParameters &settings) {
    if (calibration.empty()) util::throwError("no calibration JSON data");
    std::istringstream calibrationStream(calibration);
    settings.readCalibration(calibrationStream);
    // Kept next to the parsed cameras, so whoever receives the parameters also gets the original
    // text. A failed parse never gets this far.
    settings.parameters.calibrationJson = calibration;
}

// Mapping needs the SLAM map and colour key frames, and a back end that is
// replaced on loss would orphan the map.
void enableMapping(odometry::Parameters &parameters) {
    parameters.slam.useSlam = true;
    parameters.slam.mapperEnabled = true;
    parameters.core.resetOnLostTracking = false;
}

// The side files go in before the session opens the folder for its data.
void writeSideFiles(const api::BuilderData &data, const odometry::Parameters &parameters, const std::string &yaml,
                    const std::string &json, const std::string &calibration) {
    // The recorder lives just as long as this function, so it is destroyed before the session is
    // created.
    std::unique_ptr<recorder::Recorder> sideFiles =
        data.parts.buildRecorder(data.recordingFolder, parameters, "data.jsonl");
    if (!calibration.empty()) sideFiles->recordCalibration(calibration);
    if (!yaml.empty()) sideFiles->recordVioConfig(yaml);
    if (!json.empty()) sideFiles->recordConfiguration(json);
}

} // namespace

Vio::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
    settingsOf(data).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
    settingsOf(data).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
    settingsOf(data).calibrationJson = json;
    return *this;
}

// Scaling works from widths alone, so the last argument is ignored. The width becomes a scale at
// build time, when the calibrated width is known; a width below 1 means no common scale.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width, int) {
    api::BuilderData &settings = settingsOf(data);
    settings.calibrationJson = json;
    settings.scaledInputWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    settingsOf(data).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    settingsOf(data).recordingOnly = recordingOnly;
    return *this;
}

// Ownership goes to the shared record and, at build time, on to the session.
Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    settingsOf(data).frontend = std::move(frontend);
    return *this;
}

// A non-empty callback does more than deliver output: it makes buildSession switch SLAM and
// mapping on, whatever the configuration says.
Vio::Builder Vio::Builder::setMapperCallback(
    const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback) {
    settingsOf(data).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback) {
    settingsOf(data).autoExposureCallback = callback;
    return *this;
}

namespace {

std::unique_ptr<api::InternalAPI> buildSession(const std::shared_ptr<Vio::Builder::Data> &data, bool polling) {
    api::BuilderData &settingsRecord = settingsOf(data);
    // A front end serves a single session. It leaves the shared record here, so a second build
    // from this builder or a copy finds none, even if this build fails further down.
    std::unique_ptr<Frontend> frontend = std::move(settingsRecord.frontend);
    const std::string yaml = settingsRecord.configurationYaml;
    const std::string json = settingsRecord.configurationJson;

    std::shared_ptr<CommandLineParameters> settings = configuredSettings(settingsRecord, yaml, json);
    // build() does not ask for this setting; the polling entry point does, and fails before the
    // calibration is read.
    if (polling && !settings->parameters.core.pollOutputs)
        util::throwError("A polling session needs `pollOutputs: true` in its configuration.");
    // The front end takes its own configuration as YAML. With neither text given it is left
    // unconfigured, and JSON alone is refused.
    if (frontend) {
        if (!yaml.empty())
            frontend->configure(yaml);
        else if (!json.empty())
            util::throwError("must use YAML config with frontend");
    }

    const std::string calibration = settingsRecord.calibrationJson;
    readCalibrationText(calibration, *settings);

    api::InternalAPI::DebugParameters debugParameters;
    // Copied after readCalibrationText so that the calibration text comes along. Mapping overrides
    // below change this copy and leave a settings object shared with the replay as it was.
    debugParameters.parameters = settings->parameters;
    // Has to come before cameraScales, which reads the first camera without asking whether there
    // is one.
    if (settings->cameras.empty()) util::throwError("No cameras defined in calibration file.");
    debugParameters.cameraScales = cameraScales(settingsRecord, settings->cameras);

    debugParameters.recordingOnly = settingsRecord.recordingOnly;
    debugParameters.recordingFolder = settingsRecord.recordingFolder;
    if (!debugParameters.recordingFolder.empty())
        writeSideFiles(settingsRecord, debugParameters.parameters, yaml, json, calibration);

    debugParameters.mapperCallback = settingsRecord.mapperCallback;
    // Comes after writeSideFiles, so the recorder is handed the parameters as configured, without
    // these overrides.
    if (debugParameters.mapperCallback) enableMapping(debugParameters.parameters);
    // Refused now rather than when the map is saved, after the whole run.
    const api::SessionSlamSettings slamSettings = api::SessionSlamSettings::fromParameters(debugParameters.parameters);
    // The settings are taken after enableMapping, so a mapper callback brings this check about
    // even where the configuration leaves SLAM off.
    if (slamSettings.slamEnabled) slam::checkMapSaveFolder(slamSettings.mapSavePath);
    debugParameters.autoExposureCallback = settingsRecord.autoExposureCallback;

    return std::make_unique<api::GuardedSession>(
        api::InternalAPI::create(debugParameters, std::move(frontend), settings->cameras, settingsRecord.parts));
}

} // namespace

std::unique_ptr<Vio> Vio::Builder::build() {
    return util::translateErrors("build", [&] { return buildSession(data, false); });
}

// The builder is const but its record is shared, so this build moves the front end out of it just
// as build() does.
std::unique_ptr<api::PollingAPI> buildPollingSession(const Vio::Builder &builder) {
    return util::translateErrors("build", [&] { return buildSession(builder.sharedData(), true); });
}

} // namespace orvanta
