/*
 * Checks what orvanta::Vio::Builder makes of its settings: the messages of refused ones, the
 * parameters that reach the control, camera scales, recorded side files, and the order in which
 * parts are built and destroyed. Most tests go through Built, which puts the SessionDoubles
 * factories into the builder's data before a test adds settings, so a build yields strict mocks
 * and leaves a trail in doubles.log. The text from build() is then compared with "<no exception>"
 * or a message, and the doubles or the concrete session behind the guard are inspected. Strict
 * recorders fail on unexpected calls, so tests that set a recording folder install onRecorder
 * before building.
 */
#include "api/session/builder_data.h"
#include "api/session/guarded_session.h"
#include "api/session/internal_api_implementation.h"
#include "api/session/polling_api.h"
#include "orvanta/frontend.h"
#include "session_doubles.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using testing::_;
using testing::HasSubstr;

namespace {

// Spliced unquoted into the camera object, so it must remain a valid JSON array of four rows.
const char *IDENTITY4 = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// A width of zero or less leaves both image dimensions out, which the scaled calibration refusal
// depends on. The height is fixed: cameraJson(640) ends with "imageWidth": 640, "imageHeight":
// 480.
std::string cameraJson(int width) {
    std::string size = width > 0 ? ", \"imageWidth\": " + std::to_string(width) + ", \"imageHeight\": 480" : "";
    return std::string("{\"imuToCamera\": ") + IDENTITY4 +
           ", \"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 320,"
           " \"principalPointY\": 240" +
           size + "}";
}

// One camera per width, in the given order, with a comma before each but the first. An empty
// vector gives an empty camera list.
std::string calibrationJson(const std::vector<int> &widths) {
    std::string json = "{\"cameras\": [";
    for (std::size_t i = 0; i < widths.size(); ++i) json += (i ? "," : "") + cameraJson(widths[i]);
    return json + "]}";
}

// Records what configure() receives. detect() and track() leave their output vectors untouched, so
// it produces no features.
class ConfiguredFrontend : public orvanta::Frontend {
public:
    // The vector is borrowed. It must outlive the front end, whose ownership passes to the
    // builder.
    explicit ConfiguredFrontend(std::vector<std::string> *received) : received(received) {}
    void configure(const std::string &yaml) override { received->push_back(yaml); }
    void detect(int, int, const std::uint8_t *, std::vector<orvanta::PixelCoordinates> &) override {}
    void track(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<orvanta::PixelCoordinates> &,
               std::vector<orvanta::PixelCoordinates> &, std::vector<bool> &, bool) override {}

private:
    std::vector<std::string> *received;
};

// The front end of the refused case is made in a lambda without captures, so its sink lives at
// namespace scope. Nothing checks its contents.
std::vector<std::string> ignoredConfigurations;

// A builder whose sessions get the test doubles.
struct Built {
    // Declared first and so destroyed last: the mocks owned by the session write their "destroyed"
    // entries into doubles.log while the session is torn down.
    SessionDoubles doubles;
    // Must come before builder, whose initializer reads it. Tests also write to this record
    // directly for settings such as cameraInputWidths.
    std::shared_ptr<api::BuilderData> data = std::make_shared<api::BuilderData>();
    orvanta::Vio::Builder builder{data};
    // Stays null if the first build throws, because the assignment in build() is then never
    // reached.
    std::unique_ptr<orvanta::Vio> session;

    // The factories capture the address of doubles, so a copied or moved Built would keep logging
    // into the original.
    Built() { data->parts = doubles.parts(); }

    // Turns an exception into its text so that success and failure are both plain string
    // comparisons. A second call replaces the earlier session only after the new one has been
    // made.
    std::string build() {
        return errorOf([&] { session = builder.build(); });
    }

    // Needs a successful build, since it dereferences session. The built object is a guard, and
    // inside() gives the session it wraps. Casting references makes a wrong type throw
    // std::bad_cast instead of yielding a null pointer.
    api::InternalAPIImplementation &implementation() {
        return dynamic_cast<api::InternalAPIImplementation &>(dynamic_cast<api::GuardedSession &>(*session).inside());
    }
};

// The whole message is compared, not a part of it, so a change of wording in the builder has to be
// repeated here.
TEST(SessionBuilder, RefusalsCarryTheirMessages) {
    struct Case {
        const char *what;
        std::function<void(Built &)> configure;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"both configuration texts",
         [](Built &b) { b.builder.setConfigurationYAML("useSlam: true\n").setConfigurationJSON("{}"); },
         "Orvanta error: must have either calibration YAML or JSON"},
        {"JSON configuration with a front end",
         [](Built &b) {
             // The configuration is well-formed JSON; what is refused is its pairing with a front
             // end.
             b.builder.setConfigurationJSON(R"({"useSlam": "true"})")
                 .setFrontend(std::make_unique<ConfiguredFrontend>(&ignoredConfigurations));
         },
         "Orvanta error: must use YAML config with frontend"},
        {"empty calibration",
         [](Built &b) { b.builder.setConfigurationYAML("useSlam: true\n").setCalibrationJSON(""); },
         "Orvanta error: no calibration JSON data"},
        {"calibration without cameras", [](Built &b) { b.builder.setCalibrationJSON(R"({"cameras": []})"); },
         "Orvanta error: No cameras defined in calibration file."},
        {"scaled calibration without a width",
         [](Built &b) { b.builder.setCalibrationJSONScaled(calibrationJson({0}), 640, 480); },
         "Orvanta error: setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
         "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920"},
        {"automatic exposure with a zero shortest exposure",
         [](Built &b) {
             // The calibration is complete here, so the exposure time is what gets refused. The
             // value 0 lies below the minimum of 1 and is printed in the message.
             b.builder.setConfigurationYAML("aeEnabled: true\naeMinExposureTime: 0\n")
                 .setCalibrationJSON(calibrationJson({640}));
         },
         "Orvanta error: Auto-exposure: aeMinExposureTime (0) must be at least 1"},
        {"YAML configuration with its colon forgotten",
         [](Built &b) {
             // Without the colon, YAML reads the line as one plain text value, not as a mapping.
             // The message quotes that text without its line break.
             b.builder.setConfigurationYAML("useStereo false\n").setCalibrationJSON(calibrationJson({640}));
         },
         "Orvanta error: build: the YAML configuration must be a mapping of keys to values, got the text "
         "`useStereo false`"},
    };
    for (const Case &c : cases) {
        // Settings pile up in the builder's data, so each case starts from a fresh one.
        Built b;
        c.configure(b);
        EXPECT_EQ(b.build(), c.message) << c.what;
        EXPECT_EQ(b.session, nullptr) << c.what;
    }
}

// A null settings record is noticed on use, not in the constructor: the builder can be made, and
// then build() and a setter both throw the same coded message.
TEST(SessionBuilder, BuilderWithoutSettingsIsAnInternalError) {
    orvanta::Vio::Builder empty(nullptr);
    EXPECT_EQ(errorOf([&] { empty.build(); }), "Orvanta error: x:2365");
    EXPECT_EQ(errorOf([&] { empty.setRecordingOnly(true); }), "Orvanta error: x:2365");
}

TEST(SessionBuilder, YamlErrorIsReportedBeforeTheDoubleConfiguration) {
    Built b;
    // Either fault alone would refuse the build. The unknown key must be the one reported, which
    // shows that the YAML is parsed before the two texts are found to clash.
    b.builder.setConfigurationYAML("noSuchParameter: 1\n").setConfigurationJSON("{}");
    const std::string error = b.build();
    EXPECT_THAT(error, HasSubstr("noSuchParameter"));
}

TEST(SessionBuilder, DefaultsFromCalibrationAloneReachTheControl) {
    Built b;
    b.builder.setCalibrationJSON(calibrationJson({640}));
    ASSERT_EQ(b.build(), "<no exception>");
    // No recording folder was set, so the log has no recorder entries.
    EXPECT_EQ(b.doubles.log, (std::vector<std::string>{"control built"}));
    // Comparing with freshly constructed parameters shows that a calibration alone changes nothing
    // in the core and tracker groups, while its text is passed on unaltered.
    odometry::Parameters defaults;
    EXPECT_TRUE(b.doubles.controlParameters.core == defaults.core);
    EXPECT_TRUE(b.doubles.controlParameters.tracker == defaults.tracker);
    EXPECT_EQ(b.doubles.controlParameters.calibrationJson, calibrationJson({640}));
}

TEST(SessionBuilder, FrontEndReceivesTheYamlBeforeTheCalibrationIsRead) {
    std::vector<std::string> received;
    Built withYaml;
    // The calibration is unreadable on purpose. The build fails on it, yet the front end already
    // holds the YAML, which pins the order of the two steps.
    withYaml.builder.setConfigurationYAML("maxFeatures: 77\n")
        .setFrontend(std::make_unique<ConfiguredFrontend>(&received))
        .setCalibrationJSON("not json");
    EXPECT_THAT(withYaml.build(), HasSubstr("calibration.json"));
    EXPECT_EQ(received, std::vector<std::string>{"maxFeatures: 77\n"});

    // Emptied so that the check below sees only what the second front end receives.
    received.clear();
    // With no configuration text, configure() is not called at all, but the front end is still
    // installed.
    Built withoutConfiguration;
    withoutConfiguration.builder.setFrontend(std::make_unique<ConfiguredFrontend>(&received))
        .setCalibrationJSON(calibrationJson({640}));
    ASSERT_EQ(withoutConfiguration.build(), "<no exception>");
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(withoutConfiguration.implementation().hasFrontend);

    // The front end went to the first session only.
    std::unique_ptr<orvanta::Vio> second = withoutConfiguration.builder.build();
    // Unwrapped by hand because implementation() looks at b.session, which is still the first
    // session.
    EXPECT_FALSE(dynamic_cast<api::InternalAPIImplementation &>(dynamic_cast<api::GuardedSession &>(*second).inside())
                     .hasFrontend);
}

TEST(SessionBuilder, CopiesOfABuilderShareOneSettingsRecord) {
    Built b;
    // Copies the pointer to the settings record, not the record itself.
    orvanta::Vio::Builder copy = b.builder;
    // The calibration is set through the copy and the configuration through the original, so a
    // build from either must see both.
    copy.setCalibrationJSON(calibrationJson({640}));
    b.builder.setConfigurationYAML("maxFeatures: 77\n");
    // The session is a temporary that dies with this statement. The check below still works
    // because the doubles keep their own copy of the parameters.
    ASSERT_EQ(copy.build() != nullptr, true);
    EXPECT_EQ(b.doubles.controlParameters.tracker.maxFeatures, 77);
}

// Each camera's scale comes from the first source that applies: its input width divided by its
// calibrated width, then the record's own scale, then the scaled width divided by the first
// camera's calibrated width, and otherwise 1.
TEST(SessionBuilder, CameraScales) {
    struct Case {
        const char *what;
        std::vector<int> calibrationWidths;
        int scaledWidth;
        std::vector<std::int32_t> inputWidths;
        std::vector<double> recordScales;
        std::vector<double> expected;
    };
    // In the fifth case camera 0 gets 1280 / 640 = 2.0, while camera 1 has input width -1 and
    // falls back to 320 / 640 = 0.5. With record scales {3.0, 0.25}, camera 0 still gets 2.0 and
    // camera 1 now takes 0.25. An input width equal to the calibrated one gives 1.0 and still
    // beats the common 320 / 640.
    const std::vector<Case> cases = {
        {"unscaled", {640, 640}, -1, {}, {}, {1.0, 1.0}},
        {"common scale from the first camera", {1280, 640}, 640, {}, {}, {0.5, 0.5}},
        {"scaling off with width 0", {1280}, 0, {}, {}, {1.0}},
        {"input width, then the common scale", {640, 640}, 320, {1280, -1}, {}, {2.0, 0.5}},
        {"input width, then the record's scale", {640, 640}, 320, {1280, -1}, {3.0, 0.25}, {2.0, 0.25}},
        {"equal input width stays unscaled", {640}, 320, {640}, {}, {1.0}},
        {"negative record scale is none", {640}, -1, {}, {-1.0}, {1.0}},
    };
    for (const Case &c : cases) {
        Built b;
        b.data->cameraInputWidths = c.inputWidths;
        b.data->cameraScales = c.recordScales;
        // The height 123 does not fit the calibrated 480, and the expected scales follow from the
        // widths alone.
        b.builder.setCalibrationJSONScaled(calibrationJson(c.calibrationWidths), c.scaledWidth, 123);
        ASSERT_EQ(b.build(), "<no exception>") << c.what;
        EXPECT_EQ(b.implementation().debugParameters.cameraScales, c.expected) << c.what;
    }
}

TEST(SessionBuilder, LaterPlainCalibrationKeepsTheScaledWidth) {
    Built b;
    // The second call replaces the calibration text but not the width of 640, so the scale is 640
    // / 320 = 2.0. It would be 0.5 with the old calibration and 1.0 had the width been dropped.
    b.builder.setCalibrationJSONScaled(calibrationJson({1280}), 640, 480).setCalibrationJSON(calibrationJson({320}));
    ASSERT_EQ(b.build(), "<no exception>");
    EXPECT_EQ(b.implementation().debugParameters.cameraScales, std::vector<double>{2.0});
}

TEST(SessionBuilder, MapperCallbackForcesMappingParameters) {
    Built b;
    // Each value is the opposite of what the test expects, so the checks can pass only if the
    // callback overrides the configuration.
    b.builder.setConfigurationYAML("useSlam: false\nmapperEnabled: false\nresetOnLostTracking: true\n")
        .setCalibrationJSON(calibrationJson({640}))
        .setMapperCallback([](std::shared_ptr<const orvanta::mapping::MapperOutput>) {});
    ASSERT_EQ(b.build(), "<no exception>");
    EXPECT_TRUE(b.doubles.controlParameters.slam.useSlam);
    EXPECT_TRUE(b.doubles.controlParameters.slam.mapperEnabled);
    EXPECT_FALSE(b.doubles.controlParameters.core.resetOnLostTracking);
    EXPECT_TRUE(b.implementation().keepColorFrames);
}

// The flag is not fixed at build time: it is false after a plain build, and installing a frame set
// callback on the finished session turns it on.
TEST(SessionBuilder, SessionColourFlagFollowsTheParameter) {
    Built b;
    b.builder.setCalibrationJSON(calibrationJson({640}));
    ASSERT_EQ(b.build(), "<no exception>");
    EXPECT_FALSE(b.implementation().keepColorFrames);
    b.implementation().setFrameSetCallback([](std::shared_ptr<const tracker::FrameSet>) {});
    EXPECT_TRUE(b.implementation().keepColorFrames);
}

// A session with a folder builds two recorders. The first takes the side files and is destroyed
// before the control is built; the second belongs to the session.
TEST(SessionBuilder, RecordingFolderGetsOnlyTheGivenSideFilesThenTheDataFile) {
    for (bool withYaml : {false, true}) {
        Built b;
        const std::string calibration = calibrationJson({640});
        int recorders = 0;
        b.doubles.onRecorder = [&](StrictLoggedRecorder &recorder) {
            if (recorders++ > 0) return; // the session's own recorder records nothing here
            // Expectations made while this object lives must be met in order: calibration first,
            // then configuration.
            testing::InSequence order;
            EXPECT_CALL(recorder, recordCalibration(calibration));
            // When no YAML was given this expectation is absent, and the strict recorder would
            // fail on a configuration call.
            if (withYaml) EXPECT_CALL(recorder, recordVioConfig("maxFeatures: 77\n"));
        };
        if (withYaml) b.builder.setConfigurationYAML("maxFeatures: 77\n");
        b.builder.setCalibrationJSON(calibration).setRecordingFolder("/tmp/folder");
        ASSERT_EQ(b.build(), "<no exception>") << withYaml;
        // Each recorder overwrites these arguments, so they are those of the second one.
        EXPECT_EQ(b.doubles.recorderArguments, (std::vector<std::string>{"/tmp/folder", "data.jsonl"}));
        // The last recorder has no "destroyed" entry because the session still holds it.
        EXPECT_EQ(b.doubles.log, (std::vector<std::string>{"recorder built", "recorder destroyed", "control built",
                                                           "recorder built"}));
    }
}

TEST(SessionBuilder, JsonConfigurationIsWrittenAsConfigurationFile) {
    Built b;
    // The number is given as a string and must still arrive as the integer 77 in the tracker
    // parameters.
    const std::string json = R"({"maxFeatures": "77"})";
    int recorders = 0;
    b.doubles.onRecorder = [&](StrictLoggedRecorder &recorder) {
        if (recorders++ > 0) return;
        EXPECT_CALL(recorder, recordCalibration(_));
        // A JSON configuration goes to recordConfiguration() unchanged; a call to
        // recordVioConfig(), used for YAML, would fail the strict mock.
        EXPECT_CALL(recorder, recordConfiguration(json));
    };
    b.builder.setConfigurationJSON(json).setCalibrationJSON(calibrationJson({640})).setRecordingFolder("f");
    ASSERT_EQ(b.build(), "<no exception>");
    EXPECT_EQ(b.doubles.controlParameters.tracker.maxFeatures, 77);
}

// With no folder set either, neither factory is called and the log stays empty.
TEST(SessionBuilder, RecordingOnlyBuildsNoControl) {
    Built b;
    b.builder.setCalibrationJSON(calibrationJson({640})).setRecordingOnly(true);
    ASSERT_EQ(b.build(), "<no exception>");
    EXPECT_TRUE(b.doubles.log.empty());
    EXPECT_EQ(b.implementation().control, nullptr);
}

TEST(SessionBuilder, AutoExposureCallbackWithoutAutoExposureWarnsOnce) {
    Built b;
    int calls = 0;
    b.builder.setCalibrationJSON(calibrationJson({640}))
        .setAutoExposureCallback([&](const orvanta::AutoExposureOutput &) { ++calls; });
    // The capture surrounds the build alone. The result is asserted only after the capture has
    // ended, because a failing ASSERT returns at once and would leave stderr captured.
    testing::internal::CaptureStderr();
    const std::string error = b.build();
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(error, "<no exception>");
    // Comparing the entire output also proves that the warning appears just once.
    EXPECT_EQ(warnings, "Orvanta WARN: Need to set `aeEnabled: true` to enable auto exposure.\n");
    EXPECT_EQ(calls, 0);
}

TEST(SessionBuilder, PythonBackEndKindsAreRefusedLast) {
    struct Case {
        std::string yaml;
        bool refused;
    };
    // The learned descriptor types are refused by themselves. The kinds python_c and python_a are
    // accepted alone and refused once featureBackendEnabled or vpsExtendedCheck is on, while
    // native kinds pass even with the extended check.
    const std::vector<Case> cases = {
        {"descriptorType: learned_3\n", true},
        {"descriptorType: learned_7\n", true},
        {"descriptorType: onnx\n", false},
        {"descriptorType: opencv_orb\n", false},
        {"descriptorUtilsType: unsupported\n", true},
        {"vpsKind: python_c\n", false},
        {"vpsKind: python_c\nfeatureBackendEnabled: true\n", true},
        {"vpsSubKind: python_a\nfeatureBackendEnabled: true\n", true},
        {"vpsSubKind: python_a\n", false},
        {"vpsKind: python_c\nvpsExtendedCheck: true\n", true},
        {"vpsSubKind: python_a\nvpsExtendedCheck: true\n", true},
        {"parameterSets: [vps]\nvpsKind: python_e\n", true},
        {"vpsKind: native_a\nvpsSubKind: native_b\nvpsExtendedCheck: true\n", false},
    };
    for (const Case &c : cases) {
        Built b;
        // Applied to both recorders of a build, although only the first takes side files, so the
        // calls are allowed but not required.
        b.doubles.onRecorder = [](StrictLoggedRecorder &recorder) {
            EXPECT_CALL(recorder, recordCalibration(_)).Times(testing::AtMost(1));
            EXPECT_CALL(recorder, recordVioConfig(_)).Times(testing::AtMost(1));
        };
        b.builder.setConfigurationYAML(c.yaml).setCalibrationJSON(calibrationJson({640})).setRecordingFolder("f");
        EXPECT_EQ(b.build(), c.refused ? "Orvanta error: Compiled without Python backend support." : "<no exception>")
            << c.yaml;
        // Accepted cases still hold their session, so their log would lack the two final
        // "destroyed" entries.
        if (!c.refused) continue;
        // Everything before the check was made, and the control stopped
        // before the recorder closed.
        EXPECT_EQ(b.doubles.log,
                  (std::vector<std::string>{"recorder built", "recorder destroyed", "control built", "recorder built",
                                            "control destroyed", "recorder destroyed"}))
            << c.yaml;
    }
}

// No control is built in this mode, so the refusal cannot depend on one having been made.
TEST(SessionBuilder, RefusedInRecordingOnlyModeToo) {
    Built b;
    b.builder.setConfigurationYAML("descriptorType: learned_3\n")
        .setCalibrationJSON(calibrationJson({640}))
        .setRecordingOnly(true);
    EXPECT_EQ(b.build(), "Orvanta error: Compiled without Python backend support.");
}

TEST(SessionBuilder, PollingSessionOnlyWhenTheConfigurationPolls) {
    struct Case {
        std::string yaml;
        std::string error;
        std::vector<std::string> log;
    };
    const std::string refusal = "Orvanta error: A polling session needs `pollOutputs: true` in its configuration.";
    const std::vector<Case> cases = {
        // Refused before the side files or the control are made.
        {"", refusal, {}},
        {"pollOutputs: false\n", refusal, {}},
        {"pollOutputs: true\n",
         "<no exception>",
         {"recorder built", "recorder destroyed", "control built", "recorder built"}},
    };
    for (const Case &c : cases) {
        Built b;
        b.doubles.onRecorder = [](StrictLoggedRecorder &recorder) {
            EXPECT_CALL(recorder, recordCalibration(_)).Times(testing::AtMost(1));
            EXPECT_CALL(recorder, recordVioConfig(_)).Times(testing::AtMost(1));
        };
        b.builder.setCalibrationJSON(calibrationJson({640})).setRecordingFolder("f");
        // An empty string stands for no configuration: the setter is skipped, not called with
        // empty text.
        if (!c.yaml.empty()) b.builder.setConfigurationYAML(c.yaml);
        // Declared after b, so the polling session is destroyed while the log it writes to still
        // exists.
        std::unique_ptr<api::PollingAPI> polling;
        EXPECT_EQ(errorOf([&] { polling = orvanta::buildPollingSession(b.builder); }), c.error) << c.yaml;
        EXPECT_EQ(b.doubles.log, c.log) << c.yaml;
        if (!polling) continue;
        // The polling calls reach the session's output queue through the
        // guard that every built session has.
        EXPECT_NE(dynamic_cast<api::GuardedSession *>(polling.get()), nullptr);
        EXPECT_FALSE(polling->hasOutput());
        EXPECT_EQ(polling->getOutput(), nullptr);
        // Has to come before waitForOutput(): nothing in this test produces an output that could
        // satisfy the wait. Once waits are ended, the empty queue gives null.
        polling->endOutputWaits();
        EXPECT_EQ(polling->waitForOutput(), nullptr);
    }
}

TEST(SessionLifetime, ControlStopsBeforeTheRecorderCloses) {
    Built b;
    b.doubles.onRecorder = [](StrictLoggedRecorder &recorder) {
        EXPECT_CALL(recorder, recordCalibration(_)).Times(testing::AtMost(1));
    };
    b.builder.setCalibrationJSON(calibrationJson({640})).setRecordingFolder("f");
    ASSERT_EQ(b.build(), "<no exception>");
    // Drops the four entries of the build so that the comparison covers destruction alone.
    b.doubles.log.clear();
    b.session.reset();
    EXPECT_EQ(b.doubles.log, (std::vector<std::string>{"control destroyed", "recorder destroyed"}));
}

TEST(SessionPools, NamedPoolsStartEmptyAndStopAtTheirCapacity) {
    Built b;
    b.builder.setCalibrationJSON(calibrationJson({640}));
    ASSERT_EQ(b.build(), "<no exception>");
    api::InternalAPIImplementation &session = b.implementation();
    EXPECT_EQ(session.lidarSamplePool.poolName(), "LidarSample");
    EXPECT_EQ(session.frameSetPool->poolName(), "FrameSet");
    EXPECT_EQ(session.depthFramePool.poolName(), "API DepthFrame");
    EXPECT_EQ(session.lidarSamplePool.size(), 0u);
    EXPECT_EQ(session.frameSetPool->size(), 0u);
    EXPECT_EQ(session.depthFramePool.size(), 0u);
    EXPECT_EQ(session.frameSetConfigHistory.size(), 2u);

    // Holding the pointers keeps all 100 frame sets in use, so the next acquire() is the 101st and
    // must throw.
    std::vector<std::shared_ptr<tracker::FrameSet>> held;
    for (int i = 0; i < 100; ++i) held.push_back(session.frameSetPool->acquire());
    EXPECT_EQ(errorOf([&] { session.frameSetPool->acquire(); }),
              "Orvanta error: Allocator `FrameSet` reached max capacity: 100.");
    // Another pool still hands out objects after the frame set pool is exhausted, so the limit is
    // counted per pool.
    ASSERT_NE(session.depthFramePool.acquire(), nullptr);
}

TEST(SessionFrontend, PrimaryImageMustHaveOneChannel) {
    // Declared before b so that it outlives the front end that points to it.
    std::vector<std::string> received;
    Built b;
    b.builder.setFrontend(std::make_unique<ConfiguredFrontend>(&received)).setCalibrationJSON(calibrationJson({640}));
    ASSERT_EQ(b.build(), "<no exception>");
    // Three channels where one is required. The other image arguments are null, so the refusal
    // concerns this image alone.
    auto colour = util::Bitmap::createWithType(8, 8, 3, util::Bitmap::DataType::UINT8);
    EXPECT_EQ(errorOf([&] { b.implementation().createFrontendImages(*colour, nullptr, nullptr, nullptr); }),
              "Orvanta error: Frontend tracker requires single-channel images");
}

} // namespace
