/*
 * Turns the optional defaults file and the argument list into engine parameters and tool options.
 * Each input gets its own ParameterParser, which remembers the keys that were read; validate()
 * rejects the rest, so it has to run after every setter. Tool options are table-driven: row i of
 * commandLineFlags gives the keys, entry i of optionFields() gives the member, and the member's
 * type selects the conversion in OptionReader. The help listing is built from the same rows.
 */
#include "parameters/command_line_parameters.h"

#include "parameters/command_line_choices.h"
#include "parameters/command_line_flags.h"
#include "parameters/parameter_parser.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <array>
#include <cstddef>
#include <fstream>
#include <type_traits>
#include <variant>

namespace {

using Options = CommandLineParameters::Options;

// An option given by name but stored as a number: the position of the name's digest in `names` is
// the value written to `field`. Reordering such a digest array changes the meaning of the stored
// numbers.
struct Choice {
    std::int32_t Options::*field;
    const ParameterParser::Digest *names;
    std::size_t count;
};

using OptionField = std::variant<std::string Options::*, bool Options::*, std::int32_t Options::*, float Options::*,
                                 double Options::*, std::vector<std::int32_t> Options::*, Choice>;

// Takes the array by reference so that its length is deduced and cannot disagree with the digests.
template <std::size_t N>
Choice choice(std::int32_t Options::*field, const ParameterParser::Digest (&names)[N]) {
    return Choice{field, names, N};
}

// The field of each row of commandLineFlags, in the same order.
const std::array<OptionField, COMMAND_LINE_FLAG_COUNT> &optionFields() {
    // Entries pair with the flag rows by position alone, so a swapped pair makes two flags write
    // each other's fields. Too many entries fail to compile, but too few do not: the remaining
    // ones become null member pointers.
    static const std::array<OptionField, COMMAND_LINE_FLAG_COUNT> fields = {
        &Options::inputPath,
        &Options::outputPath,
        &Options::outputType,
        &Options::recordingOnly,
        &Options::recordingPath,
        &Options::parametersPath,
        &Options::calibrationPath,
        &Options::replaySpeed,
        &Options::openvx,
        &Options::openCvFrontend,
        &Options::keyframeBitmapFilter,
        &Options::logLevel,
        &Options::stepMode,
        &Options::targetFrameWidthUpsample,
        &Options::maxFrames,
        &Options::runUntilSeconds,
        &Options::depthScaleCorrection,
        choice(&Options::displayOpticalFlow, parameters::displayOpticalFlowChoices),
        choice(&Options::displayStereoEpipolarCurves, parameters::displayStereoEpipolarCurvesChoices),
        &Options::displayFeatureDetectionMask,
        &Options::cpuAffinityMain,
        &Options::comment,
        &Options::recordingInitSeconds,
        &Options::recordingInitUseVelocity,
        &Options::recordingInitUseOrientation,
        &Options::poseOffset,
        &Options::headingOffset,
        &Options::velocityOffset,
        &Options::demo,
        &Options::hideDetails,
        &Options::demoCircling,
        &Options::enabledTracks,
        &Options::frameSize,
        &Options::theme,
        &Options::guiJumpFilterAlpha,
        &Options::full3dAlign,
        &Options::windowWidth,
        &Options::windowHeight,
        &Options::vistraAerialMapZoom,
        &Options::vistraAerialMapRadius,
        &Options::vistraAerialMapAltitudeOffset,
        &Options::antiAliasing,
        &Options::visualizeLocalMapTracking,
        &Options::visualizeOrbTriangulation,
        &Options::visualizeReRecognition,
        &Options::visualizeReprojectionSearch,
        &Options::visualizeOrbPyramid,
        &Options::visualizeOrbs,
        &Options::visualizeAprilTag,
        choice(&Options::mode, parameters::modeChoices),
        &Options::iters,
        &Options::rotationSigma,
        &Options::translationSigma,
        &Options::pointSigma,
        &Options::intrinsicSigma,
        &Options::randomSeed,
    };
    return fields;
}

// Stores the value of `key` (present in the parser) into the option field.
struct OptionReader {
    // The members are references, so a reader must not outlive the parser, options and key it was
    // built from; setFromParser() uses it only within one visit.
    ParameterParser &parser;
    Options &options;
    const std::string &key;

    template <class T>
    void operator()(T Options::*field) const {
        // The getters take int for int32 fields, like the engine setter.
        using Read =
            std::conditional_t<std::is_same_v<T, std::int32_t>, int,
                               std::conditional_t<std::is_same_v<T, std::vector<std::int32_t>>, std::vector<int>, T>>;
        // The conversion finishes before the assignment, so a value that fails to convert leaves
        // the option as it was.
        options.*field = parser.get<Read>(key);
    }

    void operator()(const Choice &choice) const {
        // Upper-cased because the digests are of upper-case names; "pose_graph" for the mode
        // matches POSE_GRAPH, the second name, and stores 1.
        const std::string value = util::toUpperCase(parser.get<std::string>(key));
        for (std::size_t i = 0; i < choice.count; ++i) {
            if (ParameterParser::keyMatches(choice.names[i], value)) {
                options.*choice.field = static_cast<std::int32_t>(i);
                return;
            }
        }
        throw std::invalid_argument("Unknown parameter for " + key + ": " + value);
    }
};

} // namespace

CommandLineParameters::CommandLineParameters(int argumentCount, const char *const *arguments,
                                             bool applyEngineParameters) {
    std::ifstream defaults("../data/cmd.json");
    if (defaults) {
        // A parser separate from the one for the arguments, so a key given in both places is an
        // override and not a duplicate.
        ParameterParser parser;
        parser.parseJson(defaults);
        setFromParser(parser);
        parser.validate();
    }
    parseCommandLine(argumentCount, arguments, applyEngineParameters);
}

void CommandLineParameters::parseCommandLine(int argumentCount, const char *const *arguments,
                                             bool applyEngineParameters) {
    ParameterParser parser;
    parser.parseCommandLine(argumentCount, arguments);
    if (applyEngineParameters) {
        parameters.setFromParser(parser);
    } else {
        // Converted and marked used all the same, so validation accepts them.
        odometry::Parameters scratch;
        // The scratch record is discarded, but a badly formed engine value still throws here.
        scratch.setFromParser(parser);
    }
    setFromParser(parser);
    // Checked before validate() so that an unknown key beside -h does not replace the help text
    // with an error. Values are already stored by now, so a throw from here on leaves them
    // changed.
    if (parser.contains("h") || parser.contains("help")) throw CommandLineHelpRequested(helpText());
    parser.validate();
}

void CommandLineParameters::setFromParser(ParameterParser &parser) {
    for (std::size_t i = 0; i < COMMAND_LINE_FLAG_COUNT; ++i) {
        // The long key first, so that the short form wins when both are given.
        for (const char *key : {commandLineFlags[i].name, commandLineFlags[i].shortForm}) {
            if (*key == '\0') continue;
            const std::string keyText = key;
            // Reading continues with the short form even when the long key was found. Both are
            // then marked used, and validate() accepts a list that gives both.
            if (!parser.containsDigest(ParameterParser::keyDigest(keyText))) continue;
            std::visit(OptionReader{parser, options, keyText}, optionFields()[i]);
        }
    }
}

std::string CommandLineParameters::helpText() {
    std::string text = "Supported arguments\n";
    for (const CommandLineFlag &flag : commandLineFlags) {
        // The short form is listed in place of the long name when there is one.
        const std::string shown = std::string("-") + (*flag.shortForm != '\0' ? flag.shortForm : flag.name);
        // Right-aligns the flags in 25 columns: a 10-character flag gets 15 spaces. The comparison
        // keeps the unsigned subtraction from wrapping for longer flags, which get no padding.
        const std::string padding(shown.size() < 25 ? 25 - shown.size() : 0, ' ');
        text += padding + shown + "   " + flag.help + " [" + flag.defaultValue + "]\n";
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n";
    return text;
}
