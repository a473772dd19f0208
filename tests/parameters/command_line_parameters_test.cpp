// The command-line tool's settings: flags, aliases, choices, the help listing,
// engine keys given as arguments and the "../data/cmd.json" defaults file.

#include "parameters/command_line_flags.h"
#include "parameters/command_line_parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds settings as the program's entry point would. "tool" takes the place of the program name,
// which is not read as an option, and is included in the count. The vector is taken by value
// because it is changed here. With `applyEngineParameters` false, engine keys are checked but not
// stored.
CommandLineParameters fromArguments(std::vector<const char *> arguments, bool applyEngineParameters = true) {
    arguments.insert(arguments.begin(), "tool");
    return CommandLineParameters(static_cast<int>(arguments.size()), arguments.data(), applyEngineParameters);
}

// Splits at newlines and drops them. A final newline adds no empty entry, while a blank line in
// the text does, which the line counts and indices of the help test rely on.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

// The default constructor also reads "../data/cmd.json" when that exists, so these values hold for
// a working directory without such a file.
TEST(CommandLineParameters, DefaultsWithoutArguments) {
    const CommandLineParameters settings;
    EXPECT_TRUE(settings.parameters == odometry::Parameters());
    EXPECT_EQ(settings.options.replaySpeed, -1.0f);
    EXPECT_EQ(settings.options.targetFrameWidthUpsample, std::vector<std::int32_t>{-1});
    EXPECT_TRUE(settings.options.recordingInitUseVelocity);
    EXPECT_EQ(settings.options.vistraAerialMapZoom, 17);
    EXPECT_EQ(settings.options.mode, 0);
}

// Options can be given by full name or by short form, and both fill the same field. Each value
// arrives as text and is converted to the type of its field.
TEST(CommandLineParameters, KeysAndShortFormsOfEveryType) {
    EXPECT_EQ(fromArguments({"-i=a.mp4"}).options.inputPath, "a.mp4");
    EXPECT_EQ(fromArguments({"-inputPath=a.mp4"}).options.inputPath, "a.mp4");
    // `-recordingOnly` has no value and counts as true. The pair after `-width` is split at the
    // comma.
    const CommandLineParameters s =
        fromArguments({"-o=out.jsonl", "-recordingOnly", "-replaySpeed=2.5", "-v=3", "-width=640,480", "-frames=10",
                       "-runUntilSeconds=1.5", "-vistraAerialMapRadius=10", "-randomSeed=42"});
    EXPECT_EQ(s.options.outputPath, "out.jsonl");
    EXPECT_TRUE(s.options.recordingOnly);
    EXPECT_EQ(s.options.replaySpeed, 2.5f);
    EXPECT_EQ(s.options.logLevel, 3);
    // The given list replaces the default {-1} and is not appended to it.
    EXPECT_EQ(s.options.targetFrameWidthUpsample, (std::vector<std::int32_t>{640, 480}));
    EXPECT_EQ(s.options.maxFrames, 10);
    EXPECT_EQ(s.options.runUntilSeconds, 1.5);
    EXPECT_EQ(s.options.vistraAerialMapRadius, 10.0f);
    EXPECT_EQ(s.options.randomSeed, 42);
    // The short form is read after the long key.
    EXPECT_EQ(fromArguments({"-inputPath=a", "-i=b"}).options.inputPath, "b");
}

// Choices are stored as numbers. For `flow`, "none" is 0, "second_view" is 2 and "all" is 3. For
// `mode`, "pose_graph" is 1 and "map_optimization" is 2.
TEST(CommandLineParameters, ChoicesInAnyLetterCase) {
    const CommandLineParameters s = fromArguments({"-flow=second_view", "-epipolar=Detected", "-mode=pose_graph"});
    EXPECT_EQ(s.options.displayOpticalFlow, 2);
    EXPECT_EQ(s.options.displayStereoEpipolarCurves, 2);
    EXPECT_EQ(s.options.mode, 1);
    EXPECT_EQ(fromArguments({"-displayOpticalFlow=all"}).options.displayOpticalFlow, 3);
    EXPECT_EQ(fromArguments({"-flow=none"}).options.displayOpticalFlow, 0);
    EXPECT_EQ(fromArguments({"-mode=Map_Optimization"}).options.mode, 2);
    // The value is turned to upper case before it is looked up, which is why the message shows
    // NONSENSE for `nonsense`.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { fromArguments({"-flow=nonsense"}); }),
              "Unknown parameter for flow: NONSENSE");
}

TEST(CommandLineParameters, EngineKeysAreAppliedOrOnlyChecked) {
    // Engine keys are written without their namespace: `maxFeatures` ends up in `tracker` and
    // `parameterSets` in `core`.
    const CommandLineParameters applied = fromArguments({"-maxFeatures=120", "-parameterSets=slam-off"});
    EXPECT_EQ(applied.parameters.tracker.maxFeatures, 120);
    EXPECT_EQ(applied.parameters.core.parameterSets, std::vector<std::string>{"slam-off"});

    // The tool's own option is stored while the engine key next to it leaves the record at its
    // defaults.
    const CommandLineParameters checked = fromArguments({"-maxFeatures=120", "-i=x"}, false);
    EXPECT_TRUE(checked.parameters == odometry::Parameters());
    EXPECT_EQ(checked.options.inputPath, "x");
    // Checked all the same.
    EXPECT_EQ(errorOf([] { fromArguments({"-maxFeatures=many"}, false); }),
              "invalid integer value for maxFeatures: many");
}

// Unknown keys are gathered into one error, so a user sees both at once. Unlike choice values,
// keys must match in letter case: `inputpath` is not `inputPath`.
TEST(CommandLineParameters, UnknownKeysFailValidation) {
    EXPECT_EQ(errorOf([] { fromArguments({"-inputpath=a", "-zz=1"}); }), "invalid parameter(s): inputpath zz");
    // Tool options are no engine parameters.
    odometry::Parameters record;
    // On the command line `replaySpeed` is known, but the engine's own record refuses it.
    std::istringstream json(R"({"replaySpeed": "2"})");
    EXPECT_EQ(errorOf([&] { record.setFromJson(json); }), "invalid parameter(s): replaySpeed");
}

// Help is thrown as an exception with the whole listing as its message, so the caller decides
// whether to print it or to exit. It is given even when the flag stands between valid options.
TEST(CommandLineParameters, HelpIsReportedNotExited) {
    for (const char *flag : {"-h", "-help"}) {
        const std::string message = messageOf<CommandLineHelpRequested>([&] {
            fromArguments({"-i=a.mp4", flag, "-maxFeatures=5"});
        });
        EXPECT_EQ(message, CommandLineParameters::helpText()) << flag;
    }
    // Values are converted before the help is given.
    EXPECT_EQ(errorOf([] { fromArguments({"-h", "-maxFeatures=x"}); }), "invalid integer value for maxFeatures: x");
    // A replay applying its own arguments later reports it the same way.
    CommandLineParameters settings;
    // The first entry stands for the program name, so the count of 2 covers a single option.
    const char *arguments[] = {"replay", "-help"};
    EXPECT_THROW(settings.parseCommandLine(2, arguments, true), CommandLineHelpRequested);
}

TEST(CommandLineParameters, HelpListing) {
    const std::vector<std::string> help = lines(CommandLineParameters::helpText());
    ASSERT_EQ(help.size(), 1 + COMMAND_LINE_FLAG_COUNT + 4);
    EXPECT_EQ(help[0], "Supported arguments");
    // The name is padded on the left to 25 characters, followed by the description and the default
    // in brackets. The short form is listed instead of `inputPath`.
    EXPECT_EQ(help[1], "                       -i   input video path []");
    EXPECT_EQ(help[3], "              -outputType   extra output for `-outputPath` CSV format. Options: '', 'tail' []");
    EXPECT_EQ(help[12], "                       -v   log level (-2,-1,...,9) [1]");
    // This flag has no description, so the separators on both sides of it are left as four spaces.
    EXPECT_EQ(help[31], "            -demoCircling    [false]");
    EXPECT_EQ(help[50], "                    -mode   Post processing mode [BUNDLE_ADJUSTMENT]");
    EXPECT_EQ(help[57], "");
    EXPECT_EQ(help[58], " ... or any of the values in codegen/parameter_definitions");
    EXPECT_EQ(help[59], " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10");
    EXPECT_EQ(help[60], "");
    // Names longer than the field push the columns to the right.
    EXPECT_EQ(help[41].rfind("-vistraAerialMapAltitudeOffset   Added to altitude", 0), 0u);
}

// Fixes the order of the flag table, which is also the order of the help listing. A new flag has
// to be added here at its place in the table.
TEST(CommandLineParameters, FlagRowsInListingOrder) {
    const char *names[] = {"inputPath",
                           "outputPath",
                           "outputType",
                           "recordingOnly",
                           "recordingPath",
                           "parametersPath",
                           "calibrationPath",
                           "replaySpeed",
                           "openvx",
                           "openCvFrontend",
                           "keyframeBitmapFilter",
                           "logLevel",
                           "stepMode",
                           "targetFrameWidthUpsample",
                           "maxFrames",
                           "runUntilSeconds",
                           "depthScaleCorrection",
                           "displayOpticalFlow",
                           "displayStereoEpipolarCurves",
                           "displayFeatureDetectionMask",
                           "cpuAffinityMain",
                           "comment",
                           "recordingInitSeconds",
                           "recordingInitUseVelocity",
                           "recordingInitUseOrientation",
                           "poseOffset",
                           "headingOffset",
                           "velocityOffset",
                           "demo",
                           "hideDetails",
                           "demoCircling",
                           "enabledTracks",
                           "frameSize",
                           "theme",
                           "guiJumpFilterAlpha",
                           "full3dAlign",
                           "windowWidth",
                           "windowHeight",
                           "vistraAerialMapZoom",
                           "vistraAerialMapRadius",
                           "vistraAerialMapAltitudeOffset",
                           "antiAliasing",
                           "visualizeLocalMapTracking",
                           "visualizeOrbTriangulation",
                           "visualizeReRecognition",
                           "visualizeReprojectionSearch",
                           "visualizeOrbPyramid",
                           "visualizeOrbs",
                           "visualizeAprilTag",
                           "mode",
                           "iters",
                           "rotationSigma",
                           "translationSigma",
                           "pointSigma",
                           "intrinsicSigma",
                           "randomSeed"};
    // Stops the test when the counts differ, so that the loop below cannot read past the end of
    // either array.
    ASSERT_EQ(std::size(names), COMMAND_LINE_FLAG_COUNT);
    // Compares the characters. EXPECT_EQ on two C strings would compare their addresses.
    for (std::size_t i = 0; i < COMMAND_LINE_FLAG_COUNT; ++i) EXPECT_STREQ(commandLineFlags[i].name, names[i]);
}

TEST(CommandLineParameters, EveryFlagSetsItsOwnOption) {
    // Each flag given alone, with a value its type accepts, must change the
    // settings; a flag wired to the wrong field would leave its own unchanged
    // and is caught by the per-flag checks below.
    const CommandLineParameters defaults;
    // The table supplies the names and defaults, so a new flag is tried here without further work,
    // but its field has to be added to the comparison below.
    for (const CommandLineFlag &flag : commandLineFlags) {
        const std::string defaultValue = flag.defaultValue;
        // Works for numbers, lists and text alike, provided that no flag has 7 as its default,
        // since the value must differ to be noticed.
        std::string value = "7";
        if (defaultValue == "false") value = "true";
        if (defaultValue == "true") value = "false";
        // The flags with a list of choices are recognised by their default, as "7" would not be a
        // valid choice for them.
        if (defaultValue == "NONE" || defaultValue == "BUNDLE_ADJUSTMENT") value = "ALL";
        // Must come after the line above: the default of `mode` is BUNDLE_ADJUSTMENT, so its value
        // has just been set to ALL.
        if (std::string(flag.name) == "mode") value = "POSE_GRAPH";
        // Starting from a std::string makes each + join text, as `flag.name` is a plain C string.
        const std::string argument = std::string("-") + flag.name + "=" + value;
        const CommandLineParameters changed = fromArguments({argument.c_str()});
        // A tool option must not reach the engine's record.
        EXPECT_TRUE(changed.parameters == defaults.parameters) << flag.name;
        const auto &a = changed.options;
        const auto &b = defaults.options;
        // True when none of the listed options changed. A field missing from this list makes its
        // flag fail the check below, because the change would go unseen.
        const bool same =
            a.inputPath == b.inputPath && a.outputPath == b.outputPath && a.outputType == b.outputType &&
            a.recordingOnly == b.recordingOnly && a.recordingPath == b.recordingPath &&
            a.parametersPath == b.parametersPath && a.calibrationPath == b.calibrationPath &&
            a.replaySpeed == b.replaySpeed && a.openvx == b.openvx && a.openCvFrontend == b.openCvFrontend &&
            a.keyframeBitmapFilter == b.keyframeBitmapFilter && a.logLevel == b.logLevel && a.stepMode == b.stepMode &&
            a.targetFrameWidthUpsample == b.targetFrameWidthUpsample && a.maxFrames == b.maxFrames &&
            a.runUntilSeconds == b.runUntilSeconds && a.depthScaleCorrection == b.depthScaleCorrection &&
            a.displayOpticalFlow == b.displayOpticalFlow &&
            a.displayStereoEpipolarCurves == b.displayStereoEpipolarCurves &&
            a.displayFeatureDetectionMask == b.displayFeatureDetectionMask && a.cpuAffinityMain == b.cpuAffinityMain &&
            a.comment == b.comment && a.recordingInitSeconds == b.recordingInitSeconds &&
            a.recordingInitUseVelocity == b.recordingInitUseVelocity &&
            a.recordingInitUseOrientation == b.recordingInitUseOrientation && a.poseOffset == b.poseOffset &&
            a.headingOffset == b.headingOffset && a.velocityOffset == b.velocityOffset && a.demo == b.demo &&
            a.hideDetails == b.hideDetails && a.demoCircling == b.demoCircling && a.enabledTracks == b.enabledTracks &&
            a.frameSize == b.frameSize && a.theme == b.theme && a.guiJumpFilterAlpha == b.guiJumpFilterAlpha &&
            a.full3dAlign == b.full3dAlign && a.windowWidth == b.windowWidth && a.windowHeight == b.windowHeight &&
            a.vistraAerialMapZoom == b.vistraAerialMapZoom && a.vistraAerialMapRadius == b.vistraAerialMapRadius &&
            a.vistraAerialMapAltitudeOffset == b.vistraAerialMapAltitudeOffset && a.antiAliasing == b.antiAliasing &&
            a.visualizeLocalMapTracking == b.visualizeLocalMapTracking &&
            a.visualizeOrbTriangulation == b.visualizeOrbTriangulation &&
            a.visualizeReRecognition == b.visualizeReRecognition &&
            a.visualizeReprojectionSearch == b.visualizeReprojectionSearch &&
            a.visualizeOrbPyramid == b.visualizeOrbPyramid && a.visualizeOrbs == b.visualizeOrbs &&
            a.visualizeAprilTag == b.visualizeAprilTag && a.mode == b.mode && a.iters == b.iters &&
            a.rotationSigma == b.rotationSigma && a.translationSigma == b.translationSigma &&
            a.pointSigma == b.pointSigma && a.intrinsicSigma == b.intrinsicSigma && a.randomSeed == b.randomSeed;
        EXPECT_FALSE(same) << flag.name;
    }
    // Spot checks that the values land in the field of the same name.
    EXPECT_EQ(fromArguments({"-theme=7"}).options.theme, 7);
    EXPECT_EQ(fromArguments({"-windowHeight=7"}).options.windowHeight, 7);
    EXPECT_EQ(fromArguments({"-pointSigma=7"}).options.pointSigma, 7.0f);
    // A switch can be given without a value, unlike `=true` in the loop.
    EXPECT_TRUE(fromArguments({"-visualizeOrbs"}).options.visualizeOrbs);
    // This option is stored as text, so the 7 is not converted.
    EXPECT_EQ(fromArguments({"-velocityOffset=7"}).options.velocityOffset, "7");
}

// Runs the test body in <temporary>/work, so that "../data/cmd.json" is
// <temporary>/data/cmd.json.
class CommandLineDefaultsFile : public testing::Test {
protected:
    // Creates a new directory for each test, so a defaults file written by one test is not seen by
    // the next.
    void SetUp() override {
        // A writable array, not a pointer to a literal, because `mkdtemp` replaces the X
        // characters in place. It returns null on failure, and the assertion then leaves `SetUp`
        // before the working directory is touched.
        char pattern[] = "/tmp/orvanta_cmd_json_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root + "/work");
        std::filesystem::create_directories(root + "/data");
        // Saved before the change. The working directory belongs to the whole process, so tests
        // that run later would otherwise start in the wrong place.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(root + "/work");
    }
    // Goes back first, so that the process is not left inside a directory that is being removed.
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(root);
    }
    // The stream is a temporary, so the file is written and closed by the end of the statement and
    // can be read straight away. Opening it again clears the old content, which lets one test
    // write several files in turn.
    void writeDefaults(const std::string &json) { std::ofstream(root + "/data/cmd.json") << json; }

    // Path of the temporary directory, without a slash at the end.
    std::string root;
    std::filesystem::path previous;
};

// `SetUp` makes the data directory but no file in it, and that is not an error.
TEST_F(CommandLineDefaultsFile, MissingFileKeepsDefaults) {
    EXPECT_EQ(CommandLineParameters().options.replaySpeed, -1.0f);
}

// The file accepts the same short forms and choice names as the command line, with the values
// given as text.
TEST_F(CommandLineDefaultsFile, ToolOptionsComeBeforeArguments) {
    writeDefaults(R"({"replaySpeed": "2", "i": "from-file.mp4", "flow": "first_view"})");
    const CommandLineParameters settings;
    EXPECT_EQ(settings.options.replaySpeed, 2.0f);
    EXPECT_EQ(settings.options.inputPath, "from-file.mp4");
    EXPECT_EQ(settings.options.displayOpticalFlow, 1);
    // Arguments are applied after the file, so 3 replaces the file's 2.
    EXPECT_EQ(fromArguments({"-replaySpeed=3"}).options.replaySpeed, 3.0f);
}

// The file takes the tool's own options alone: `maxFeatures` is refused here although it is
// accepted as an argument. Errors in the file come out of the constructor, even when no arguments
// are given.
TEST_F(CommandLineDefaultsFile, EngineKeysOrUnknownKeysInTheFileFail) {
    writeDefaults(R"({"maxFeatures": "10"})");
    EXPECT_EQ(errorOf([] { CommandLineParameters(); }), "invalid parameter(s): maxFeatures");
    // Replaces the first file, so the error below concerns the conversion of "fast" and no longer
    // the engine key.
    writeDefaults(R"({"replaySpeed": "fast"})");
    EXPECT_EQ(errorOf([] { CommandLineParameters(); }), "invalid float value for replaySpeed: fast");
}

} // namespace
