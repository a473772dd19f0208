/*
 * Checks which nodes, settings and links a Pipeline creates for a Configuration, by running its
 * constructor against a fake depthai module that logs the calls. A test installs the fake, which
 * starts the log and the node numbers afresh, then builds a Pipeline and reads the log, so checks
 * on one log must come before the next installation. A parameterised table compares whole link
 * graphs, while the single tests look at chosen log lines, member nodes, warnings and exception
 * texts. The static helpers inputImageSize and keyframeScript are also called directly, without a
 * Pipeline object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "orvanta/oak_plugin.h"
#include "support/exception_message.h"
#include "support/fake_depthai.h"

namespace {

namespace py = pybind11;
using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::Pipeline;

// The links of the fake's call log with readable ends: cameras by socket
// ("Mono[CAM_B]", "Color[CAM_A]"), XLink nodes by their stream without the
// "orvanta_" prefix ("out:depth", "in:control"), other nodes by label.
const char GRAPH_HELPER[] = R"(
def _describe():
    import depthai
    names = {}
    for entry in depthai.CALLS:
        if entry[0] == "call" and entry[2] == "setBoardSocket":
            kind = "Mono" if entry[1].startswith("MonoCamera") else "Color"
            names[entry[1]] = "%s[%s]" % (kind, entry[3][0].name)
        if entry[0] == "call" and entry[2] == "setStreamName":
            stream = entry[3][0]
            assert stream.startswith("orvanta_"), stream
            prefix = "out:" if entry[1].startswith("XLinkOut") else "in:"
            names[entry[1]] = prefix + stream[len("orvanta_"):]
    def port(label):
        node, _, rest = label.partition(".")
        return names.get(node, node) + "." + rest
    return sorted("%s -> %s" % (port(e[1]), port(e[2])) for e in depthai.CALLS if e[0] == "link")
)";

// The links are made in the constructor, so the log can be read as soon as the object exists. The
// Python helper first collects the readable names of all nodes and only then translates the links,
// so it does not matter whether a camera got its socket before or after it was linked.
std::vector<std::string> graphOf(const Configuration &configuration) {
    py::module_ depthai = test_support::fakeDepthai();
    Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
    py::dict scope;
    py::exec(GRAPH_HELPER, scope);
    // The conversion from a Python list to a vector of strings comes from pybind11/stl.h; without
    // that include this cast does not compile.
    return scope["_describe"]().cast<std::vector<std::string>>();
}

// The helper returns its lines sorted, so the expected ones are sorted too and the table may list
// links in any order. The argument is a copy, which leaves the test parameter unchanged.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Present in every row of the table, even when the cameras are disabled.
const std::string IMU = "IMU#1.out -> out:imu.input";

// One row of the table: change edits a default Configuration, and links is the complete graph
// expected from it, so a missing, an extra and a doubled link all fail. The name becomes part of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct GraphCase {
    const char *name;
    std::function<void(Configuration &)> change;
    std::vector<std::string> links;
};

class PipelineGraph : public ::testing::TestWithParam<GraphCase> {};

TEST_P(PipelineGraph, BuildsTheStreamsOfItsSettings) {
    Configuration configuration;
    GetParam().change(configuration);
    // Warnings are swallowed here; the construction tests further down compare them.
    testing::internal::CaptureStderr();
    const std::vector<std::string> graph = graphOf(configuration);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(graph, sorted(GetParam().links));
}

// With stereo, the rectified left image is the primary; without it, CAM_C is linked directly. With
// the device's tracker on, features are streamed and the scripts supply images for SLAM, so
// "NoSlam" loses just the two script branches. With the tracker off, whole images go to the host.
// "Color" feeds the tracker through an ImageManip but gives the script the preview itself.
// "EncodedVideo" links the cameras straight to encoders and has no StereoDepth, although useStereo
// keeps its default.
INSTANTIATE_TEST_SUITE_P(
    StreamTable, PipelineGraph,
    ::testing::Values(
        GraphCase{"Defaults",
                  [](Configuration &) {},
                  {IMU, "Mono[CAM_B].out -> StereoDepth#1.left", "Mono[CAM_C].out -> StereoDepth#1.right",
                   "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage",
                   "StereoDepth#1.rectifiedLeft -> Script#1.inputs[in]",
                   "StereoDepth#1.rectifiedRight -> Script#2.inputs[in]", "StereoDepth#1.depth -> out:depth.input",
                   "FeatureTracker#1.outputFeatures -> out:trackedFeatures.input",
                   "Script#1.outputs[out] -> out:primaryScript.input",
                   "Script#2.outputs[out] -> out:secondaryScript.input"}},
        GraphCase{"NoSlam",
                  [](Configuration &c) { c.useSlam = false; },
                  {IMU, "Mono[CAM_B].out -> StereoDepth#1.left", "Mono[CAM_C].out -> StereoDepth#1.right",
                   "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage",
                   "StereoDepth#1.depth -> out:depth.input",
                   "FeatureTracker#1.outputFeatures -> out:trackedFeatures.input"}},
        GraphCase{"HostTracker",
                  [](Configuration &c) { c.useFeatureTracker = false; },
                  {IMU, "Mono[CAM_B].out -> StereoDepth#1.left", "Mono[CAM_C].out -> StereoDepth#1.right",
                   "StereoDepth#1.rectifiedLeft -> out:primary.input",
                   "StereoDepth#1.rectifiedRight -> out:secondary.input"}},
        GraphCase{"Monocular",
                  [](Configuration &c) { c.useStereo = false; },
                  {IMU, "Mono[CAM_C].out -> FeatureTracker#1.inputImage", "Mono[CAM_C].out -> Script#1.inputs[in]",
                   "FeatureTracker#1.passthroughInputImage -> out:primary.input",
                   "FeatureTracker#1.outputFeatures -> out:trackedFeatures.input",
                   "Script#1.outputs[out] -> out:primaryScript.input"}},
        GraphCase{"MonocularHostTracker",
                  [](Configuration &c) { c.useStereo = c.useFeatureTracker = false; },
                  {IMU, "Mono[CAM_C].out -> out:primary.input"}},
        GraphCase{"Color",
                  [](Configuration &c) { c.useColor = true; },
                  {IMU, "Mono[CAM_B].out -> StereoDepth#1.left", "Mono[CAM_C].out -> StereoDepth#1.right",
                   "Color[CAM_A].preview -> ImageManip#1.inputImage", "ImageManip#1.out -> FeatureTracker#1.inputImage",
                   "FeatureTracker#1.outputFeatures -> out:trackedFeatures.input",
                   "Script#1.outputs[out] -> out:primaryScript.input", "Color[CAM_A].preview -> Script#1.inputs[in]",
                   "StereoDepth#1.depth -> out:depth.input"}},
        GraphCase{"ColorMonocular",
                  [](Configuration &c) {
                      // Compared with "Color", the stereo branch and its depth stream are gone,
                      // and the tracker's passthrough image supplies the primary stream instead.
                      c.useColor = true;
                      c.useStereo = false;
                  },
                  {IMU, "Color[CAM_A].preview -> ImageManip#1.inputImage",
                   "ImageManip#1.out -> FeatureTracker#1.inputImage",
                   "FeatureTracker#1.passthroughInputImage -> out:primary.input",
                   "FeatureTracker#1.outputFeatures -> out:trackedFeatures.input",
                   "Script#1.outputs[out] -> out:primaryScript.input", "Color[CAM_A].preview -> Script#1.inputs[in]"}},
        GraphCase{"GrayDepth",
                  [](Configuration &c) {
                      // Compared with "HostTracker", depth takes the place of the rectified right
                      // image: there is no secondary stream.
                      c.useGrayDepth = true;
                      c.useFeatureTracker = false;
                  },
                  {IMU, "Mono[CAM_B].out -> StereoDepth#1.left", "Mono[CAM_C].out -> StereoDepth#1.right",
                   "StereoDepth#1.rectifiedLeft -> out:primary.input", "StereoDepth#1.depth -> out:depth.input"}},
        GraphCase{"Unrectified",
                  [](Configuration &c) {
                      c.forceUnrectified = true;
                      // Needed here: with the tracker left on, the constructor refuses
                      // forceUnrectified, as RefusesUnsupportedCombinations shows.
                      c.useFeatureTracker = false;
                  },
                  {IMU, "Mono[CAM_B].out -> out:primary.input", "Mono[CAM_C].out -> out:secondary.input"}},
        GraphCase{"EncodedVideo",
                  [](Configuration &c) { c.useEncodedVideo = true; },
                  {IMU, "VideoEncoder#1.bitstream -> out:primary.input", "Mono[CAM_B].out -> VideoEncoder#1.input",
                   "VideoEncoder#2.bitstream -> out:secondary.input", "Mono[CAM_C].out -> VideoEncoder#2.input"}},
        GraphCase{"CamerasDisabled", [](Configuration &c) { c.disableCameras = true; }, {IMU}}),
    [](const ::testing::TestParamInfo<GraphCase> &info) { return std::string(info.param.name); });

// The call log lines that contain `text`.
std::vector<std::string> callsWith(const std::string &text) {
    // A plain substring search, so '#', '[' and '(' need no escaping. Log order is kept, which
    // lets the tests check the order of calls. A prefix also finds longer labels: "call
    // StereoDepth#1" matches the calls on StereoDepth#1.initialConfig as well.
    std::vector<std::string> lines;
    for (const std::string &line : test_support::callLog()) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Installs a new fake, so the log of an earlier Pipeline is gone after this call. The Pipeline
// lives only inside the lambda, and errorOf hands back the message as a string, so the capture is
// closed even when construction throws.
std::string constructionError(const Configuration &configuration, std::string *printed = nullptr) {
    py::module_ depthai = test_support::fakeDepthai();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { Pipeline pipeline(depthai.attr("Pipeline")(), configuration); });
    const std::string stderrText = testing::internal::GetCapturedStderr();
    if (printed) *printed = stderrText;
    return error;
}

TEST(PipelineConstruction, RefusesUnsupportedCombinations) {
    struct Case {
        std::function<void(Configuration &)> change;
        const char *message;
    };
    // The valid resolutions depend on the kind of camera: "400p" is the usual mono height but is
    // refused for colour stereo cameras, and "720p" is refused for mono ones. Colour alone and
    // encoding alone both appear in the table above; only together are they refused.
    const Case cases[] = {
        {[](Configuration &c) { c.forceUnrectified = true; },
         "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported"},
        {[](Configuration &c) { c.useColor = c.useEncodedVideo = true; }, "useColor requires useDepth or !useStereo"},
        {[](Configuration &c) {
             c.useColor = c.useGrayDepth = true;
             c.useFeatureTracker = false;
         },
         "RGBD is currently not supported without feature tracker"},
        {[](Configuration &c) { c.inputResolution = "720p"; }, "invalid or unsupported mono input resolution 720p"},
        {[](Configuration &c) {
             c.useColorStereoCameras = true;
             c.inputResolution = "400p";
         },
         "invalid or unsupported color input resolution 400p"},
    };
    for (const Case &c : cases) {
        Configuration configuration;
        c.change(configuration);
        std::string printed;
        // A refusal is reported twice, with different prefixes: the exception starts with "Orvanta
        // " and the printed line with "Orvanta ERROR: ". Comparing the whole printed text shows
        // that no other warning came with it.
        EXPECT_EQ(constructionError(configuration, &printed), std::string("Orvanta ") + c.message);
        EXPECT_EQ(printed, std::string("Orvanta ERROR: ") + c.message + "\n");
    }
}

// Rectification needs the StereoDepth node and both mono cameras even though useStereo is off. The
// node is there for its rectified image only, so no depth output may be created.
TEST(PipelineConstruction, ForcedRectificationMakesTheRightCameraPrimary) {
    py::module_ depthai = test_support::fakeDepthai();
    Configuration configuration;
    configuration.useStereo = false;
    configuration.forceRectified = true;
    Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
    ASSERT_TRUE(pipeline.monoLeft.created && pipeline.monoRight.created && pipeline.stereo.created);
    // is() compares Python identity: the primary must be the very node created as the right
    // camera, not a second one for the same socket.
    EXPECT_TRUE(pipeline.monoPrimary.node.is(pipeline.monoRight.node));
    EXPECT_TRUE(pipeline.monoSecondary.node.is(pipeline.monoLeft.node));
    EXPECT_FALSE(pipeline.xoutDepth.created);
    // The whole list is compared in log order, so adding, dropping or moving a setup call in the
    // constructor means changing it here as well.
    const std::vector<std::string> stereoSetup = {
        "call StereoDepth#1.initialConfig setConfidenceThreshold (200,)",
        "call StereoDepth#1.initialConfig setMedianFilter (StereoDepthProperties.MedianFilter.MEDIAN_OFF,)",
        "call StereoDepth#1 setRectifyEdgeFillColor (0,)",
        "call StereoDepth#1 setLeftRightCheck (False,)",
        "call StereoDepth#1 setSubpixel (False,)",
        "call StereoDepth#1 setExtendedDisparity (False,)",
        "call StereoDepth#1 setRectification (True,)"};
    EXPECT_EQ(callsWith("call StereoDepth#1"), stereoSetup);
    // The tracker and the script must both read the rectified right image. A count of 1 rules out
    // a missing link and a doubled one.
    EXPECT_EQ(callsWith("link StereoDepth#1.rectifiedRight FeatureTracker#1.inputImage").size(), 1u);
    EXPECT_EQ(callsWith("link StereoDepth#1.rectifiedRight Script#1.inputs[in]").size(), 1u);
}

TEST(PipelineConstruction, ColorPreviewFollowsTheTrackingHeight) {
    // Tracking at "800p" and "400p" gives previews of 16:9 with the same width: 1280 * 9 / 16 =
    // 720 and 640 * 9 / 16 = 360. "1200p" keeps its full 1200 lines.
    const std::pair<const char *, const char *> cases[] = {
        {"1200p", "(1920, 1200)"}, {"800p", "(1280, 720)"}, {"400p", "(640, 360)"}};
    for (const auto &c : cases) {
        // Installed again in each round; otherwise the preview calls of earlier rounds would still
        // be in the log and the single expected line would not match.
        py::module_ depthai = test_support::fakeDepthai();
        Configuration configuration;
        configuration.useColor = true;
        configuration.inputResolution = c.first;
        Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
        EXPECT_EQ(callsWith("setPreviewSize"), std::vector<std::string>{std::string("call ColorCamera#1 "
                                                                                    "setPreviewSize ") +
                                                                        c.second})
            << c.first;
        // The sensor mode does not follow inputResolution: it is 1080p in all three cases, and
        // only the preview size changes.
        EXPECT_EQ(callsWith("call ColorCamera#1 setResolution"),
                  std::vector<std::string>{
                      "call ColorCamera#1 setResolution (ColorCameraProperties.SensorResolution.THE_1080_P,)"});
    }
}

TEST(PipelineConstruction, ColorStereoCamerasUseTheStereoSize) {
    py::module_ depthai = test_support::fakeDepthai();
    Configuration configuration;
    configuration.useColorStereoCameras = true;
    configuration.inputResolution = "1080p";
    Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
    // With stereo on, a "1080p" input still gives 1280x800 video on both cameras. These checks
    // read the log of the Pipeline above, so they must stay ahead of constructionError, which
    // starts a new log.
    const std::vector<std::string> expected = {"call ColorCamera#1 setVideoSize (1280, 800)",
                                               "call ColorCamera#2 setVideoSize (1280, 800)"};
    EXPECT_EQ(callsWith("setVideoSize"), expected);
    // With stereo the left camera is the primary, here as a colour node.
    EXPECT_TRUE(pipeline.colorPrimary.node.is(pipeline.colorLeft.node));
    EXPECT_EQ(callsWith("link ColorCamera#1.video StereoDepth#1.left").size(), 1u);

    // A tracking height without a colour size could never start a session.
    for (const char *resolution : {"720p"}) {
        configuration.inputResolution = resolution;
        std::string printed;
        EXPECT_EQ(constructionError(configuration, &printed), "Orvanta cannot find suitable color resolution");
        EXPECT_EQ(printed, "Orvanta WARN: unsuitable mono height 720\n"
                           "Orvanta ERROR: cannot find suitable color resolution\n");
    }
    // Turning stereo off lifts the 1280x800 size, so the input height itself is looked up: "4K"
    // gives 2160, for which there is no colour size either.
    configuration.useStereo = configuration.useFeatureTracker = false;
    configuration.inputResolution = "4K";
    std::string printed;
    EXPECT_EQ(constructionError(configuration, &printed), "Orvanta cannot find suitable color resolution");
    EXPECT_EQ(printed, "Orvanta WARN: unsuitable mono height 2160\n"
                       "Orvanta ERROR: cannot find suitable color resolution\n");
    // The static size helper still answers for "4K". A size from it does not mean that a Pipeline
    // can be built with the same configuration.
    EXPECT_EQ(Pipeline::inputImageSize(configuration).width, 3840);
}

// Variant 0 passes a callback and variant 1 a tag file; each alone must be enough to turn useSlam
// back on.
TEST(PipelineConstruction, MapperCallbackOrAprilTagsForceTheScripts) {
    for (int variant = 0; variant < 2; ++variant) {
        py::module_ depthai = test_support::fakeDepthai();
        Configuration configuration;
        configuration.useSlam = false;
        orvanta::daiPlugin::MapperCallback callback;
        if (variant == 0) {
            callback = [](std::shared_ptr<const orvanta::mapping::MapperOutput>) {};
        } else {
            configuration.aprilTagPath = "tags.json";
        }
        Pipeline pipeline(depthai.attr("Pipeline")(), configuration, callback);
        // Read from the Pipeline's own configuration, because the constructor changes its copy and
        // the local object still says false. Both scripts exist since stereo keeps its default.
        EXPECT_TRUE(pipeline.configuration.useSlam);
        EXPECT_TRUE(pipeline.primaryScript.created && pipeline.secondaryScript.created) << variant;
    }
}

TEST(PipelineConstruction, ImuRatesBatchingAndTheDeprecatedRate) {
    struct Case {
        std::function<void(Configuration &)> change;
        const char *threshold;
        const char *maxReports;
    };
    // By default, reports are batched with a threshold of 8 and at most 15 per batch. fastImu and
    // lowLatency each set both numbers to 0, and the sensor rates stay the same.
    const Case cases[] = {{[](Configuration &) {}, "(8,)", "(15,)"},
                          {[](Configuration &c) { c.fastImu = true; }, "(0,)", "(0,)"},
                          {[](Configuration &c) { c.lowLatency = true; }, "(0,)", "(0,)"}};
    for (const Case &c : cases) {
        py::module_ depthai = test_support::fakeDepthai();
        Configuration configuration;
        c.change(configuration);
        Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
        const std::vector<std::string> expected = {"call IMU#1 enableIMUSensor (IMUSensor.ACCELEROMETER_RAW, 500)",
                                                   "call IMU#1 enableIMUSensor (IMUSensor.GYROSCOPE_RAW, 400)",
                                                   std::string("call IMU#1 setBatchReportThreshold ") + c.threshold,
                                                   std::string("call IMU#1 setMaxBatchReports ") + c.maxReports};
        EXPECT_EQ(callsWith("call IMU#1"), expected);
    }

    py::module_ depthai = test_support::fakeDepthai();
    Configuration configuration;
    // The old single rate must have no effect beyond the warning: the gyroscope stays at 400
    // rather than 100, and each sensor is still enabled just once.
    configuration.imuFrequencyHz = 100;
    testing::internal::CaptureStderr();
    Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
              "gyroFrequencyHz instead\n");
    EXPECT_EQ(callsWith("enableIMUSensor").size(), 2u);
    EXPECT_EQ(callsWith("(IMUSensor.GYROSCOPE_RAW, 400)").size(), 1u);
}

TEST(PipelineConstruction, ControlStreamReachesEveryCameraUnlessEncoding) {
    py::module_ depthai = test_support::fakeDepthai();
    Configuration configuration;
    configuration.useVioAutoExposure = true;
    Pipeline pipeline(depthai.attr("Pipeline")(), configuration);
    // monoRight first: it was created second.
    const std::vector<std::string> expected = {"link XLinkIn#1.out MonoCamera#2.inputControl",
                                               "link XLinkIn#1.out MonoCamera#1.inputControl"};
    // One control input serves both cameras, so the search for its links must give two lines, in
    // the order in which the constructor makes them.
    EXPECT_EQ(callsWith("link XLinkIn#1"), expected);
    EXPECT_EQ(callsWith("call XLinkIn#1 setStreamName"),
              std::vector<std::string>{"call XLinkIn#1 setStreamName ('orvanta_control',)"});

    // Starts a new log for the next Pipeline. Without it the XLinkIn#1 entries of the first one
    // would still be found and the count of 0 below would fail. The depthai handle from the first
    // call is still used.
    test_support::fakeDepthai();
    configuration.useEncodedVideo = true;
    Pipeline encoding(depthai.attr("Pipeline")(), configuration);
    // useVioAutoExposure is still true here; the encoder setting alone keeps the control node from
    // being created.
    EXPECT_FALSE(encoding.xinControl.created);
    EXPECT_EQ(callsWith("XLinkIn").size(), 0u);

    test_support::fakeDepthai();
    // The tracker is on by default, so switching SLAM off completes the combination named in the
    // warning. It is not an error: construction goes on and the constructor returns.
    Configuration withoutSlam;
    withoutSlam.useVioAutoExposure = true;
    withoutSlam.useSlam = false;
    testing::internal::CaptureStderr();
    Pipeline warned(depthai.attr("Pipeline")(), withoutSlam);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n");
}

TEST(PipelineConstruction, KeyframeScriptForwardsEveryNthFrame) {
    // Every frame is taken from the input, but only those with a counter divisible by 6 are sent
    // on: frames 0, 6, 12 and so on. The test is made before the counter goes up, so the very
    // first frame is always forwarded. The text is Python source for the device, so its
    // indentation matters.
    const std::string expected = "counter = 0\n"
                                 "while True:\n"
                                 "    frame = node.io['in'].get()\n"
                                 "    if counter % 6 == 0: node.io['out'].send(frame)\n"
                                 "    counter = counter + 1\n";
    EXPECT_EQ(Pipeline::keyframeScript(6), expected);
    py::module_ depthai = test_support::fakeDepthai();
    Pipeline pipeline(depthai.attr("Pipeline")(), Configuration());
    const std::vector<std::string> scripts = callsWith("setScript");
    // The default settings create two scripts, one for each camera image.
    ASSERT_EQ(scripts.size(), 2u);
    // The log shows arguments as a Python tuple, so the script appears quoted with its line breaks
    // escaped; repr builds the same form, and ",)" closes a tuple of one. The match also shows
    // that 6 is the interval used by default.
    EXPECT_EQ(scripts[0], "call Script#1 setScript (" + py::repr(py::str(expected)).cast<std::string>() + ",)");
}

TEST(PipelineConstruction, InputImageSizes) {
    struct Case {
        std::function<void(Configuration &)> change;
        int width, height;
    };
    // The same "1200p" means 1920x1200 for mono cameras but 1280x800 for colour stereo ones.
    // Without stereo, colour cameras keep the size of the chosen resolution, here 1920x1080.
    // "720p" gets a size although the constructor refuses it, as
    // ColorStereoCamerasUseTheStereoSize shows.
    const Case cases[] = {
        {[](Configuration &) {}, 640, 400},
        {[](Configuration &c) { c.inputResolution = "1200p"; }, 1920, 1200},
        {[](Configuration &c) {
             c.useColorStereoCameras = true;
             c.inputResolution = "1200p";
         },
         1280, 800},
        {[](Configuration &c) {
             c.useColorStereoCameras = true;
             c.inputResolution = "1080p";
             c.useStereo = c.useFeatureTracker = false;
         },
         1920, 1080},
        {[](Configuration &c) {
             c.useColorStereoCameras = true;
             c.inputResolution = "720p";
         },
         1280, 720},
    };
    // Once is enough for all cases: no Pipeline is built in the loop and the log is not read.
    test_support::fakeDepthai();
    for (const Case &c : cases) {
        Configuration configuration;
        c.change(configuration);
        const orvanta::daiPlugin::ImageSize size = Pipeline::inputImageSize(configuration);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
    }
}

} // namespace
