/*
 * Settles one parameter record by applying its sources in rising priority, later ones overwriting
 * what earlier ones set. Builder values go in first, then a configuration file, the session's
 * YAML, the replay defaults for threading and output, the session's JSON and the extra arguments;
 * the live and log-level switches are then derived from the result. The finished record is
 * range-checked and shared with the session builder. A configuration source that fails ends the
 * settling with an error that names it.
 */
#include "replay/session/replay_parameters.h"

#include "api/session/builder_data.h"
#include "parameters/command_line_parameters.h"
#include "parameters/parameter_parser.h"
#include "replay/reader/recording_folder.h"
#include "replay/session/replay_builder_data.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/io/file_util.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace replay {
namespace {

// The accessor returns a reference, so one table entry serves to read a path, compare it and put
// it back.
struct OutputPath {
    const char *key;
    std::string &(*field)(odometry::Parameters &);
};

const OutputPath OUTPUT_PATHS[] = {
    {"mapSavePath", [](odometry::Parameters &p) -> std::string & { return p.slam.mapSavePath; }},
    {"mapJsonPath", [](odometry::Parameters &p) -> std::string & { return p.slam.mapJsonPath; }},
    {"meshSavePath", [](odometry::Parameters &p) -> std::string & { return p.slam.meshSavePath; }},
    {"calibrationResultPath", [](odometry::Parameters &p) -> std::string & { return p.slam.calibrationResultPath; }},
    {"mapViewPath", [](odometry::Parameters &p) -> std::string & { return p.slam.mapViewPath; }},
    {"trackLogPath", [](odometry::Parameters &p) -> std::string & { return p.tracker.trackLogPath; }},
    {"visualUpdateLogPath", [](odometry::Parameters &p) -> std::string & { return p.core.visualUpdateLogPath; }},
};

std::string configurationPath(const ReplayBuilderData &data) {
    std::string path;
    if (!data.ignoreFolderConfiguration) {
        path = findInFolderOrParent(data.dataFolder, "vio_config.yaml");
    }
    // A custom file wins over the folder's and is used even when the folder configuration is
    // ignored. An empty result means that no file is read.
    if (!data.customParametersPath.empty()) {
        if (!util::fileExists(data.customParametersPath)) {
            util::throwError("Custom parameters not found at %s.", data.customParametersPath.c_str());
        }
        path = data.customParametersPath;
    }
    return path;
}

void applyYaml(odometry::Parameters &parameters, const std::string &text) {
    std::istringstream stream(text);
    parameters.setFromYaml(stream);
}

// Applies one configuration source; a failure names it (the parameter parser's
// own messages say neither where nor that they are the system's).
template <class Apply>
void applySource(const std::string &source, Apply &&apply) {
    try {
        apply();
    } catch (const std::exception &e) {
        // A JSON failure reads "Orvanta error: configuration JSON: ...", with the inner message
        // run through withoutErrorPrefix first.
        throw std::runtime_error("Orvanta error: " + source + ": " + util::withoutErrorPrefix(e.what()));
    }
}

// Applies the recording's own configuration file, keeping the output paths
// that the caller chose (or left at their defaults).
void applyFolderConfiguration(odometry::Parameters &parameters, const std::string &text) {
    std::vector<std::string> before;
    // Copied by value before parsing, in table order, so that index i below pairs each saved path
    // with its own entry.
    for (const auto &output : OUTPUT_PATHS) before.push_back(output.field(parameters));
    applyYaml(parameters, text);
    for (std::size_t i = 0; i < before.size(); ++i) {
        std::string &value = OUTPUT_PATHS[i].field(parameters);
        // A change is detected by value: a key that repeats the current path passes without a
        // warning.
        if (value == before[i]) continue;
        util::warn("Ignoring %s from the recording's configuration; pass it in the replay's own configuration.",
                   OUTPUT_PATHS[i].key);
        value = before[i];
    }
}

// Whether a configuration text sets useStereo: true itself. Stereo is the
// default, so the settled record cannot tell a mono recording replayed with
// the default from one that was asked to be stereo.
bool asksForStereo(const std::string &yaml) {
    if (yaml.empty()) return false;
    ParameterParser parser;
    std::istringstream stream(yaml);
    parser.parseYaml(stream);
    return parser.contains("useStereo") && parser.get<bool>("useStereo");
}

// The processing queue is allocated in full when the replay is built.
constexpr int MAX_REPLAY_QUEUE_SIZE = 10000;

void checkReplayRanges(const odometry::Parameters &parameters) {
    const int queueSize = parameters.core.replayQueueSize;
    // 0 and 10000 are accepted, -1 and 10001 refused.
    if (queueSize < 0 || queueSize > MAX_REPLAY_QUEUE_SIZE) {
        util::throwError("replayQueueSize must be between 0 and %d, got %d.", MAX_REPLAY_QUEUE_SIZE, queueSize);
    }
}

} // namespace

ReplayParameters settleReplayParameters(ReplayBuilderData &data, api::BuilderData &session) {
    ReplayParameters result;
    // A record that the caller gave is changed in place, not copied.
    result.record = data.parameters ? data.parameters : std::make_shared<CommandLineParameters>(0, nullptr, true);
    CommandLineParameters &record = *result.record;
    odometry::Parameters &parameters = record.parameters;

    if (data.hasStopTime) record.options.runUntilSeconds = data.stopTime;
    if (data.hasStartTime) result.skipUntilSeconds = data.startTime;
    if (data.targetFrameRate > 0) parameters.tracker.cameraFps = data.targetFrameRate;
    if (!data.targetFrameWidths.empty()) {
        parameters.tracker.frameTargetWidths.assign(data.targetFrameWidths.begin(), data.targetFrameWidths.end());
    }

    const std::string path = configurationPath(data);
    const std::string fileText = path.empty() ? std::string() : util::readFile(path);
    const std::string builderYaml = session.configurationYaml;
    // A custom file is the caller's choice; only the recording's own file is
    // kept from choosing output paths.
    applySource(path.empty() ? "configuration" : path, [&] {
        if (data.customParametersPath.empty()) {
            applyFolderConfiguration(parameters, fileText);
        } else {
            applyYaml(parameters, fileText);
        }
    });
    // Applied without the output-path filter, so the session's YAML may choose where to write.
    if (!builderYaml.empty()) applySource("configuration YAML", [&] { applyYaml(parameters, builderYaml); });
    session.configurationYaml = builderYaml.empty() ? fileText : fileText + "\n" + builderYaml;
    // The settled value counts too: when the file says useStereo: true and the session's YAML says
    // false, stereo was not asked for.
    result.stereoAsked = parameters.tracker.useStereo && (asksForStereo(fileText) || asksForStereo(builderYaml));

    // Replays run blocking and deterministic unless asked to behave live.
    parameters.core.vioThread = false;
    // These assignments come after the YAML, so values given there are overwritten, while the JSON
    // and the arguments can still set them.
    parameters.core.outputQueueDropOldest = false;
    parameters.slam.slamResultsWhenReady = false;
    parameters.core.suppressOutputDelivery = false;

    if (!session.configurationJson.empty()) {
        applySource("configuration JSON", [&] {
            std::istringstream stream(session.configurationJson);
            parameters.setFromJson(stream);
        });
    }

    std::vector<const char *> arguments;
    // The pointers refer to the strings in data.arguments, which must stay unchanged until parsing
    // is done.
    for (const auto &argument : data.arguments) arguments.push_back(argument.c_str());
    if (!arguments.empty()) {
        applySource("replay arguments",
                    [&] { record.parseCommandLine(static_cast<int>(arguments.size()), arguments.data(), true); });
    }

    // Read after every source, so a live replay overrides single values given for these three
    // switches, even in the arguments.
    if (parameters.core.liveReplay) {
        parameters.core.vioThread = true;
        parameters.core.outputQueueDropOldest = true;
        parameters.slam.slamResultsWhenReady = true;
    }
    // Levels above 3 are capped at 3; below 2 the parameters keep their own level.
    if (record.options.logLevel >= 3) {
        parameters.logLevel = 3;
    } else if (record.options.logLevel >= 2) {
        parameters.logLevel = 2;
    }

    // Checked last, when no source can change the queue size any more.
    checkReplayRanges(parameters);
    session.commandLineParameters = result.record;
    return result;
}

} // namespace replay
