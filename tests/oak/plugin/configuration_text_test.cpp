/*
 * Checks the YAML text that the plug-in's Pipeline::buildConfigurationYaml renders from a
 * Configuration. A table of small changes to the default settings fixes which lines appear and in
 * which order, and further cases cover the refused settings. The last tests pass the rendered text
 * on to the engine's parameter parser and to the session builder, so that the text and its
 * consumer cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "orvanta/oak_plugin.h"
#include "orvanta/vio.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/fake_depthai.h"

namespace {

using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::Pipeline;

// The text for an untouched Configuration. Optional lines are placed between these, and
// parameterSets stays last.
const char DEFAULT_TEXT[] = "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: "
                            "True\nparameterSets: [wrapper-base,oak-d,live]\n";

// One table row: change edits a default Configuration, and expected is the complete text, not an
// excerpt.
struct TextCase {
    // The name becomes part of the GoogleTest test name, so it has to be unique and limited to
    // letters and digits.
    const char *name;
    std::function<void(Configuration &)> change;
    std::string expected;
};

class ConfigurationText : public ::testing::TestWithParam<TextCase> {};

// Comparing the full text means that an extra, missing or moved line fails just as a wrong value
// does.
TEST_P(ConfigurationText, RendersTheLinesOfItsSettings) {
    Configuration configuration;
    GetParam().change(configuration);
    EXPECT_EQ(Pipeline::buildConfigurationYaml(configuration), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigurationText,
    ::testing::Values(
        TextCase{"Defaults", [](Configuration &) {}, DEFAULT_TEXT},
        TextCase{"FastVioLowLatency", [](Configuration &c) { c.fastVio = c.lowLatency = true; },
                 "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
                 "parameterSets: [wrapper-base,oak-d,live,fast-vio,low-latency]\n"},
        TextCase{"MapLoadWinsOverAprilTags",
                 [](Configuration &c) {
                     // Both paths are set, but only the map path is written, and the added
                     // parameter set is relocalization and not april-tags.
                     c.mapLoadPath = "m.bin";
                     c.aprilTagPath = "tags.json";
                 },
                 "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: m.bin\n"
                 "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live,relocalization]\n"},
        TextCase{"MapSaveAt400p", [](Configuration &c) { c.mapSavePath = "out.ply"; },
                 "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: out.ply\n"
                 "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nalreadyRectified: True\n"
                 "parameterSets: [wrapper-base,oak-d,live]\n"},
        TextCase{"MapSaveAt800pAddsStride",
                 [](Configuration &c) {
                     c.mapSavePath = "out.ply";
                     // Compared with the row before, the higher resolution adds only the stride
                     // line, which thins out the point cloud.
                     c.inputResolution = "800p";
                 },
                 "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: out.ply\n"
                 "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n"
                 "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live]\n"},
        TextCase{"EncodedVideoIsNotRectified", [](Configuration &c) { c.useEncodedVideo = true; },
                 "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
                 "parameterSets: [wrapper-base,oak-d,live]\n"},
        TextCase{"MonoHostTrackerWithoutSlam",
                 [](Configuration &c) {
                     // Switching off SLAM removes both useSlam and the key-frame interval, and
                     // without stereo and the feature tracker the depth and rectification lines go
                     // as well.
                     c.useStereo = c.useFeatureTracker = c.useSlam = false;
                     c.useVioAutoExposure = true;
                 },
                 "useStereo: False\naeEnabled: True\nparameterSets: [wrapper-base,oak-d,live]\n"},
        TextCase{"HostTrackerTakesEveryNthFrame",
                 [](Configuration &c) {
                     // With the feature tracker on, the interval is written as 0. With it off, the
                     // configured value of 4 is passed through.
                     c.useFeatureTracker = false;
                     c.keyframeCandidateEveryNthFrame = 4;
                     c.forceUnrectified = true;
                 },
                 "useSlam: True\nkeyframeCandidateInterval: 4\nparameterSets: [wrapper-base,oak-d,live]\n"},
        TextCase{"InternalParametersSortedWithoutPluginOptions",
                 [](Configuration &c) {
                     // The entries are given out of order to show that they are written sorted by
                     // key. isRae and useRaeBackCameras are options of the plug-in itself and must
                     // not reach the text.
                     c.internalParameters = {{"b", "2"}, {"a", "1"}, {"isRae", "true"}, {"useRaeBackCameras", "1"}};
                 },
                 "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
                 "a: 1\nb: 2\nparameterSets: [wrapper-base,oak-d,live]\n"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// This goes through the Pipeline constructor and not just the text builder: SLAM is off in the
// configuration, yet the finished text has it on together with the april-tags set.
TEST(ConfigurationText, AprilTagPathForcesSlamInThePipeline) {
    test_support::fakeDepthai();
    Configuration configuration;
    configuration.useSlam = false;
    configuration.aprilTagPath = "tags.json";
    Pipeline pipeline(pybind11::module_::import("depthai").attr("Pipeline")(), configuration);
    EXPECT_EQ(pipeline.orvantaConfigurationYAML,
              "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naprilTagPath: tags.json\n"
              "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live,april-tags]\n");
}

TEST(ConfigurationText, KeyframeIntervalMustBePositiveWithSlam) {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    // Zero is refused only where it would be used, which is with SLAM on and the feature tracker
    // off.
    configuration.keyframeCandidateEveryNthFrame = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { Pipeline::buildConfigurationYaml(configuration); }),
              "Orvanta keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.\n");
    // The same zero interval is accepted once SLAM is off, because the interval line is then not
    // written at all.
    configuration.useSlam = false;
    EXPECT_NO_THROW(Pipeline::buildConfigurationYaml(configuration));
}

// Texts are written verbatim, one setting per line, so a line break inside a value would start a
// new setting. The first case would otherwise add a second useSlam line that contradicts the
// first.
TEST(ConfigurationText, RefusesLineBreaksInWrittenTexts) {
    struct Case {
        std::function<void(Configuration &)> change;
        const char *message;
    };
    // The breaks sit in the middle, at the end and at the start of a text, and one is a lone
    // carriage return. For internalParameters both key and value are covered. The message names
    // the field but not its content.
    const Case cases[] = {
        {[](Configuration &c) { c.mapSavePath = "a\nuseSlam: False"; },
         "Orvanta Line break in `mapSavePath` of the plug-in configuration."},
        {[](Configuration &c) { c.mapLoadPath = "a\r"; },
         "Orvanta Line break in `mapLoadPath` of the plug-in configuration."},
        {[](Configuration &c) { c.aprilTagPath = "\ntags"; },
         "Orvanta Line break in `aprilTagPath` of the plug-in configuration."},
        {[](Configuration &c) { c.internalParameters["x"] = "1\ny: 2"; },
         "Orvanta Line break in `internalParameters` of the plug-in configuration."},
        {[](Configuration &c) { c.internalParameters["x\ny"] = "1"; },
         "Orvanta Line break in `internalParameters` of the plug-in configuration."},
        {[](Configuration &c) { c.parameterSets.push_back("live]\nuseSlam: False"); },
         "Orvanta Line break in `parameterSets` of the plug-in configuration."},
    };
    for (const Case &c : cases) {
        Configuration configuration;
        c.change(configuration);
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf([&] { Pipeline::buildConfigurationYaml(configuration); }), c.message);
        testing::internal::GetCapturedStderr();
    }
    // Other characters stay verbatim.
    Configuration configuration;
    // A space, a slash, a hash sign and a colon are written without quotes or escapes.
    configuration.mapSavePath = "dir with space/#map: x.bin";
    // The line break at the end of the searched text shows that nothing follows the path on its
    // line.
    EXPECT_NE(Pipeline::buildConfigurationYaml(configuration).find("mapSavePath: dir with space/#map: x.bin\n"),
              std::string::npos);
}

// Builds a calibration of two identical pinhole cameras without rotation, set 0.075 apart along x.
// That is enough for the session builder, and no file is needed.
std::string pinholeCalibration() {
    const auto camera = [](double x) {
        // The matrix maps IMU to camera, so a camera at position x gets the translation -x; for
        // 0.075 the entry reads -0.075000.
        return R"({"imuToCamera":[[1,0,0,)" + std::to_string(-x) +
               R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"pinhole","focalLengthX":400,"focalLengthY":400,)"
               R"("principalPointX":320,"principalPointY":200,"imageWidth":640,"imageHeight":400})";
    };
    return R"({"cameras":[)" + camera(0.0) + "," + camera(0.075) + "]}";
}

// Combines settings that each add to the text: map saving with its point cloud, the 800p stride,
// auto exposure, two more parameter sets and an internal parameter.
Configuration everyConditionalLine() {
    Configuration every;
    every.mapSavePath = "unused-map.ply";
    every.inputResolution = "800p";
    every.fastVio = every.lowLatency = every.useVioAutoExposure = true;
    // vioThread should reach the text while isRae should not; if it did, the parser test below
    // would hand it to the engine.
    every.internalParameters = {{"vioThread", "false"}, {"isRae", "true"}};
    return every;
}

TEST(ConfigurationText, EveryWrittenKeyIsAParameterOfTheEngine) {
    std::istringstream text(Pipeline::buildConfigurationYaml(everyConditionalLine()));
    odometry::Parameters parameters;
    // Parsing must succeed before the values are worth comparing, so a throw ends the test here.
    ASSERT_NO_THROW(parameters.setFromYaml(text));
    // The engine stores depthErrorScale under a different name, so this also ties the written key
    // to the field it is meant to set. The checks below do the same for the point cloud lines.
    EXPECT_FLOAT_EQ(parameters.core.depthUncertaintyScale, 0.1f);
    EXPECT_TRUE(parameters.tracker.alreadyRectified);
    EXPECT_TRUE(parameters.tracker.depthPointCloud);
    EXPECT_FLOAT_EQ(parameters.tracker.pointCloudMaxRange, 3.0f);
    EXPECT_EQ(parameters.tracker.depthPointCloudStride, 10u);
    EXPECT_EQ(parameters.slam.mapSavePath, "unused-map.ply");
    EXPECT_TRUE(parameters.core.aeEnabled);
}

// The expected error of the second case follows from its numbers: the trail of 8 frames would have
// to exceed 8 + 4 + 1 = 13. Reaching that check means the text itself was accepted.
TEST(ConfigurationText, SessionBuildingAcceptsTheText) {
    // The default text builds a session with SLAM. The fast-VIO set's short
    // trail cannot hold SLAM's key-frame delay, which the session says (an
    // unknown key would be reported before that).
    struct Case {
        Configuration configuration;
        std::string error;
    };
    for (const Case &c : {Case{Configuration(), "<no exception>"},
                          Case{everyConditionalLine(),
                               "Orvanta error: Invalid SLAM config: odometry.cameraTrailLength (8) <= slam.delayFrames "
                               "(8) + slam.waitForResultsFrames (4) + 1"}}) {
        const std::string text = Pipeline::buildConfigurationYaml(c.configuration);
        // Adds the rendered text to the output of a failing check, since the loop would not
        // otherwise show which case it was in.
        SCOPED_TRACE(text);
        EXPECT_EQ(
            errorOf([&] {
                orvanta::Vio::builder().setConfigurationYAML(text).setCalibrationJSON(pinholeCalibration()).build();
            }),
            c.error);
    }
    // Without SLAM the default text builds a running session.
    Configuration withoutSlam;
    withoutSlam.useSlam = false;
    const std::string text = Pipeline::buildConfigurationYaml(withoutSlam);
    // Without SLAM just the useSlam and interval lines disappear; the depth and rectification
    // lines do not depend on it.
    EXPECT_EQ(text, "depthErrorScale: 0.1\nalreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live]\n");
    EXPECT_EQ(
        errorOf([&] {
            auto session =
                orvanta::Vio::builder().setConfigurationYAML(text).setCalibrationJSON(pinholeCalibration()).build();
            // errorOf reports exceptions only, so an empty session has to be turned into one to be
            // noticed.
            if (!session) throw std::runtime_error("no session");
        }),
        "<no exception>");
}

} // namespace
