/*
 * Runs DevicePoller on a fake device and compares the calls that reach a recording engine, written
 * as text. A test sets the configuration, calls start() to register the streams and build the
 * poller, then push() to queue messages, and finally pollFrames() or pollImu(). The poller takes a
 * complete group from QueueSync, shows the raw messages to the hooks and feeds the engine input
 * that the configuration selects. Since one recorded string holds time, size, first byte, format
 * and frame number, comparing it covers a whole route.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "device_polling.h"
#include "recording_vio.h"
#include "support/exception_message.h"
#include "support/fake_depthai.h"

namespace {

namespace py = pybind11;
using oak_test::RecordingVio;
using orvanta::ColorFormat;
using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::DevicePoller;
using orvanta::daiPlugin::Hooks;

// Primary 11, secondary 22, primary script 33, depth 44, secondary script 55:
// the recording engine shows each buffer by its first byte. Primary frames
// are taken at 1.0 with 10 ms exposure (mid-exposure 0.995), depth at 1.002
// with 2 ms (1.001).
const char POLLING_MESSAGES[] = R"(
import fake_oak
def _messages(device, streams, primary_type="RAW8", script_width=640, primary_size=(640, 400)):
    made = {}
    if "primary" in streams:
        made["primary"] = fake_oak.image(1.0, 7, *primary_size, value=11, type=primary_type, exposure=0.01)
    if "secondary" in streams:
        made["secondary"] = fake_oak.image(1.0, 7, value=22, exposure=0.01)
    if "primaryScript" in streams:
        made["primaryScript"] = fake_oak.image(1.0, 7, script_width, 400, value=33, type=primary_type)
    if "secondaryScript" in streams:
        made["secondaryScript"] = fake_oak.image(1.0, 7, value=55)
    if "depth" in streams:
        made["depth"] = fake_oak.image(1.002, 7, value=44, type="RAW16", exposure=0.002)
    if "trackedFeatures" in streams:
        made["trackedFeatures"] = fake_oak.features(1.0, 7, [(1, 2.5, 3.5), (2, 4.0, 5.0)])
    for name, message in made.items():
        fake_oak.push(device, name, message)
    return made
)";

// Holds the poller together with everything it works on. Hooks may be replaced after start(),
// because the poller looks them up in this object when it polls; several tests rely on that.
// Options are set before start().
class DevicePolling : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::fakeDepthai();
        // This dictionary is the namespace of the Python snippets: push() finds _messages in it,
        // and tests add their own helpers and variables.
        scope = py::dict();
        py::exec(POLLING_MESSAGES, scope);
        device = py::module_::import("fake_oak").attr("oak_d")();
    }

    // A poller over the named streams (features under "trackedFeatures";
    // script streams optional), as the session registers them.
    void start(const std::vector<std::string> &streams, orvanta::daiPlugin::ImageSize primary = {640, 400}) {
        // Depth is stamped 1.002 and the other messages 1.0. The 2 ms between them lie within the
        // tolerance of 0.01, so one push() yields one group.
        queueSync = orvanta::daiPlugin::internal::QueueSync::create(device, 0.01);
        for (const std::string &name : streams) {
            if (name == "trackedFeatures") {
                queueSync->addFeatureQueue(name, 20);
            } else {
                // A stream whose name contains "Script" is optional, so a group can be ready
                // without it.
                queueSync->addFrameQueue(name, 8, name.find("Script") != std::string::npos);
            }
        }
        // IMU messages bypass QueueSync: they belong to no frame group, and pollImu() reads this
        // queue directly.
        imuQueue = device.attr("getOutputQueue")("orvanta_imu", 50, false);
        poller = std::make_unique<DevicePoller>(configuration, hooks, DevicePoller::Sizes{primary, {640, 400}, 0.002},
                                                *queueSync, imuQueue, vio);
    }

    // Pushes one message per named stream; returns them by stream name.
    py::dict push(const std::vector<std::string> &streams, const char *primaryType = "RAW8", int scriptWidth = 640,
                  py::tuple primarySize = py::make_tuple(640, 400)) {
        py::list names;
        for (const std::string &name : streams) names.append(name);
        // The returned dictionary holds the same Python objects that were queued. Tests can
        // therefore compare them by identity or alter them before the poll.
        return scope["_messages"](device, names, primaryType, scriptWidth, primarySize);
    }

    // Hooks that log their name and whether they got the pushed message.
    void logHooks(const py::dict &messages) {
        py::exec(R"(
def _hook(log, name, expected):
    def hook(message):
        log.append(name + ("" if message is expected else "?"))
    return hook
)",
                 scope);
        hookLog = py::list();
        // Messages are compared by identity, so a hook that gets a copy logs its name with a
        // question mark. A stream that was not pushed expects None. The monoPrimary and color
        // hooks share a stream, and their names show which of them was called.
        auto hook = [&](const char *name, const char *stream) {
            return scope["_hook"](hookLog, name,
                                  messages.contains(stream) ? py::object(messages[stream]) : py::object(py::none()));
        };
        hooks.depth = hook("depth", "depth");
        hooks.trackedFeatures = hook("trackedFeatures", "trackedFeatures");
        hooks.monoPrimary = hook("monoPrimary", "primaryScript");
        hooks.monoSecondary = hook("monoSecondary", "secondaryScript");
        hooks.color = hook("color", "primaryScript");
    }

    std::vector<std::string> hookCalls() const { return hookLog.cast<std::vector<std::string>>(); }

    // Made in SetUp, once the interpreter runs.
    py::dict scope{py::reinterpret_steal<py::dict>(py::handle())};
    py::object device;
    Configuration configuration;
    Hooks hooks;
    // Stays a null handle until a test makes the list, so hookCalls() may be used only after
    // logHooks().
    py::list hookLog{py::reinterpret_steal<py::list>(py::handle())};
    RecordingVio vio;
    std::unique_ptr<orvanta::daiPlugin::internal::QueueSync> queueSync;
    py::object imuQueue;
    // Declared last and so destroyed first, before the queues, hooks and engine it was built on.
    std::unique_ptr<DevicePoller> poller;
};

TEST_F(DevicePolling, EveryRouteFeedsItsEngineInput) {
    // One row per engine input: configure changes a default Configuration, streams are both
    // registered and pushed, and call is the single line the engine must record.
    struct Case {
        const char *what;
        std::function<void(Configuration &)> configure;
        std::vector<std::string> streams;
        orvanta::daiPlugin::ImageSize primary;
        std::string call;
    };
    // In the expected text px gives the first byte of a buffer and f the format: f1 goes with the
    // RAW8 images and f7 with the RAW16 depth frame. The last number is the frame number. The row
    // "stereo depth features" changes no option, so it shows the default route.
    const std::vector<Case> cases = {
        {"RGB-D",
         [](Configuration &c) {
             c.useFeatureTracker = false;
             c.useGrayDepth = true;
         },
         {"primary", "depth"},
         {640, 400},
         // The depth frame decides the time.
         "addRGBDFrame 1.001 640x400 px11 px44 f1 f7 0.002 0"},
        {"stereo",
         [](Configuration &c) { c.useFeatureTracker = false; },
         {"primary", "secondary"},
         {640, 400},
         "addStereoFrame 0.995 640x400 px11 px22 f1 0"},
        {"mono",
         [](Configuration &c) {
             // With features on instead, as in the next row, the time still comes from the primary
             // frame (1.0 less half of 10 ms is 0.995), but the image sent is the script frame,
             // px33.
             c.useStereo = false;
             c.useFeatureTracker = false;
         },
         {"primary"},
         {640, 400},
         "addMonoFrame 0.995 640x400 px11 f1 0"},
        {"mono features",
         [](Configuration &c) { c.useStereo = false; },
         {"primary", "primaryScript", "trackedFeatures"},
         {640, 400},
         "addMonoFeatureFrame 0.995 640x400 [1:2.5/3.5,2:4/5] px33 f1 0"},
        {"colour with depth features",
         [](Configuration &c) { c.useColor = true; },
         {"depth", "primaryScript", "trackedFeatures"},
         {640, 400},
         "addFeaturesWithUnalignedDepth 1.001 640x400 [1:2.5/3.5,2:4/5] 640x400 px44 f7 0.002 px33 f1 0"},
        {"stereo depth features",
         [](Configuration &) {},
         {"depth", "primaryScript", "secondaryScript", "trackedFeatures"},
         {640, 400},
         "addFeaturesWithAlignedDepth 1.001 640x400 [1:2.5/3.5,2:4/5] px44 f7 px33 px55 f1 0.002 0"},
    };
    for (const Case &c : cases) {
        // Rows switch different options, so each starts from the defaults; otherwise a setting of
        // one row would choose the route of the next.
        configuration = Configuration();
        c.configure(configuration);
        vio.clear();
        // A new poller counts frames from 0 again, which is why each expected call ends in 0.
        start(c.streams, c.primary);
        push(c.streams);
        EXPECT_TRUE(poller->pollFrames()) << c.what;
        EXPECT_EQ(vio.calls(), std::vector<std::string>{c.call}) << c.what;
        // The first poll took the group and emptied the queues, so a second one must report
        // nothing and feed nothing.
        EXPECT_FALSE(poller->pollFrames()) << c.what << ": nothing new";
    }
}

TEST_F(DevicePolling, FeaturesWithoutAFullImageComeAlone) {
    configuration.useStereo = false;
    start({"primary", "primaryScript", "trackedFeatures"});
    // The missing script frame is optional, so the group is still complete and the features go in
    // with a null image of format f0.
    push({"primary", "trackedFeatures"});
    ASSERT_TRUE(poller->pollFrames());
    // A script frame of width 0 carries no image either.
    push({"primary", "primaryScript", "trackedFeatures"}, "RAW8", 0);
    ASSERT_TRUE(poller->pollFrames());
    // Frame inputs are numbered as they are fed.
    EXPECT_EQ(vio.calls(), (std::vector<std::string>{
                               "addMonoFeatureFrame 0.995 640x400 [1:2.5/3.5,2:4/5] null f0 0",
                               "addMonoFeatureFrame 0.995 640x400 [1:2.5/3.5,2:4/5] null f0 1",
                           }));
    // Stereo depth features need both script frames for a pair.
    configuration = Configuration();
    vio.clear();
    start({"depth", "primaryScript", "secondaryScript", "trackedFeatures"});
    // Without the secondary script frame the primary one is held back too, so both images are
    // null. Depth and features still go in, at the depth frame's time of 1.001.
    push({"depth", "primaryScript", "trackedFeatures"});
    ASSERT_TRUE(poller->pollFrames());
    EXPECT_EQ(vio.calls(),
              std::vector<std::string>{
                  "addFeaturesWithAlignedDepth 1.001 640x400 [1:2.5/3.5,2:4/5] px44 f7 null null f1 0.002 0"});
}

TEST_F(DevicePolling, ImuPacketsAlternateAccelerometerFirst) {
    start({"primary"});
    py::module_ fake = py::module_::import("fake_oak");
    py::list packets;
    for (int i = 0; i < 3; ++i) {
        // A packet holds the accelerometer's time and values, then the gyroscope's. For i = 1 that
        // is 3.0 with (0.1, 9.8, 0) and 3.5 with (0, 0, 1), recorded as the third and fourth call.
        packets.append(
            py::make_tuple(2.0 + i, py::make_tuple(0.1 * i, 9.8, 0.0), 2.5 + i, py::make_tuple(0.0, 0.0, i)));
    }
    py::object message = fake.attr("imu")(packets);
    fake.attr("push")(device, "imu", message);
    py::list seen;
    // The list's own append method serves as the hook, so the list collects whatever the poller
    // passes on.
    hooks.imu = seen.attr("append");
    // One poll handles the three packets of the message, and the hook is called once for the
    // message, not once per packet.
    EXPECT_TRUE(poller->pollImu());
    EXPECT_FALSE(poller->pollImu());
    ASSERT_EQ(py::len(seen), 1u);
    EXPECT_TRUE(py::object(seen[0]).is(message)) << "the hook gets the raw message";
    // Values pass through 32-bit floats.
    EXPECT_EQ(vio.calls(),
              (std::vector<std::string>{"addAcc 2 (0,9.8,0)", "addGyro 2.5 (0,0,0)", "addAcc 3 (0.1,9.8,0)",
                                        "addGyro 3.5 (0,0,1)", "addAcc 4 (0.2,9.8,0)", "addGyro 4.5 (0,0,2)"}));
}

TEST(DeviceImageFormats, NamesMapToEngineFormats) {
    // NV12 counts as grey because the poller uses just the brightness plane of such a frame.
    const std::vector<std::pair<std::string, ColorFormat>> table = {
        {"RAW8", ColorFormat::GRAY},    {"GRAY8", ColorFormat::GRAY},  {"NV12", ColorFormat::GRAY},
        {"RAW16", ColorFormat::GRAY16}, {"RGB888p", ColorFormat::RGB}, {"BGR888p", ColorFormat::BGR},
        {"NONE", ColorFormat::NONE},
    };
    for (const auto &[name, format] : table) EXPECT_EQ(orvanta::daiPlugin::toColorFormat(name), format) << name;
    testing::internal::CaptureStderr();
    // The exception does not name the format; that appears only in the warning printed before it.
    EXPECT_EQ(errorOf([] { orvanta::daiPlugin::toColorFormat("YUV420p"); }),
              "Orvanta Cannot convert image to Orvanta format");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: Unsupported image format YUV420p\n"
                                                      "Orvanta ERROR: Cannot convert image to Orvanta format\n");
}

TEST_F(DevicePolling, Nv12FramesEnterAsTheirGreyPlane) {
    configuration.useStereo = false;
    configuration.useFeatureTracker = false;
    start({"primary"});
    // An NV12 buffer begins with a full-size brightness plane, one byte per pixel, so it can be
    // read as a 640x400 grey image. The expected call is the same as for a RAW8 frame.
    push({"primary"}, "NV12");
    ASSERT_TRUE(poller->pollFrames());
    EXPECT_EQ(vio.calls(), std::vector<std::string>{"addMonoFrame 0.995 640x400 px11 f1 0"});
}

TEST_F(DevicePolling, WrongImageSizeStopsThePass) {
    configuration.useStereo = false;
    configuration.useFeatureTracker = false;
    start({"primary"});
    // The poller was built for 640x400 primary images. A 320x200 frame must throw before anything
    // is fed, which the empty call list confirms.
    push({"primary"}, "RAW8", 640, py::make_tuple(320, 200));
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { poller->pollFrames(); }), "Orvanta unexpected dimensions in primary mono image");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vio.calls().empty());
}

TEST_F(DevicePolling, EncodedVideoGoesAsOneFrameSet) {
    configuration.useEncodedVideo = true;
    configuration.useFeatureTracker = false;
    start({"primary", "secondary"});
    // Both images travel in one call under the primary frame's time of 0.995, with the format f9
    // instead of f1. The 256000 equals 640 times 400, one byte per pixel of the fake image.
    push({"primary", "secondary"});
    ASSERT_TRUE(poller->pollFrames());
    EXPECT_EQ(vio.calls(),
              std::vector<std::string>{"addFrameSet 0.995 0 [px11 640x400 f9 256000] [px22 640x400 f9 256000]"});
    // Without a primary frame the group breaks an invariant of the plug-in.
    start({"secondary"});
    // Secondary is the only stream registered, so the group counts as ready and the poller itself
    // has to notice that the primary frame is missing.
    push({"secondary"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { poller->pollFrames(); }), "Orvanta assert failed: wrappers/oak/src/plugin.cpp:390");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: assert failed: wrappers/oak/src/plugin.cpp:390\n");
}

TEST_F(DevicePolling, HooksSeeTheRawMessagesInOrder) {
    start({"depth", "primaryScript", "secondaryScript", "trackedFeatures"});
    // The messages are queued before the hooks are set. That works because hooks run during
    // pollFrames(), not when a message arrives.
    logHooks(push({"depth", "primaryScript", "secondaryScript", "trackedFeatures"}));
    ASSERT_TRUE(poller->pollFrames());
    // The color hook is set as well but stays silent: with useColor off the primary script frame
    // goes to monoPrimary.
    EXPECT_EQ(hookCalls(), (std::vector<std::string>{"depth", "monoPrimary", "monoSecondary", "trackedFeatures"}));
    // Stereo images: the frames themselves, primary first.
    configuration.useFeatureTracker = false;
    start({"primary", "secondary"});
    const py::dict messages = push({"primary", "secondary"});
    hookLog = py::list();
    // On this route monoPrimary gets the primary frame, not the script frame, so both mono hooks
    // are made again with the new messages to expect.
    hooks.monoPrimary = scope["_hook"](hookLog, "monoPrimary", messages["primary"]);
    hooks.monoSecondary = scope["_hook"](hookLog, "monoSecondary", messages["secondary"]);
    ASSERT_TRUE(poller->pollFrames());
    EXPECT_EQ(hookCalls(), (std::vector<std::string>{"monoPrimary", "monoSecondary"}));
}

TEST_F(DevicePolling, AFailingHookIsReportedAndTheFrameStillGoesIn) {
    configuration.useStereo = false;
    configuration.useFeatureTracker = false;
    start({"primary"});
    py::exec("def _raise(message):\n    raise ValueError('hook failed')\n", scope);
    // The poller is kept through the loop and vio.clear() does not touch its counter, so the frame
    // number rises from 0 to 2 even when a hook fails.
    int number = 0;
    // Three kinds of hook: one that raises, one that cannot be called, and None, which counts as
    // not set and prints nothing.
    for (py::object hook : {py::object(scope["_raise"]), py::object(py::int_(5)), py::object(py::none())}) {
        hooks.monoPrimary = hook;
        vio.clear();
        push({"primary"});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(poller->pollFrames());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vio.calls(),
                  std::vector<std::string>{"addMonoFrame 0.995 640x400 px11 f1 " + std::to_string(number++)});
        if (hook.is_none()) {
            EXPECT_EQ(err, "") << "None is an unset hook";
        } else if (hook.is(scope["_raise"])) {
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix. The rest of the traceback depends on where the Python code ran and is not
            // compared.
            EXPECT_EQ(err.rfind("Orvanta ERROR: Traceback (most recent call last):\n", 0), 0u) << err;
            EXPECT_NE(err.find("ValueError: hook failed\n"), std::string::npos) << err;
        } else {
            // Calling an int fails before any Python function is entered, so there is no traceback
            // and the whole text can be compared.
            EXPECT_EQ(err, "Orvanta ERROR: TypeError: 'int' object is not callable\n");
        }
    }
}

TEST_F(DevicePolling, DeviceValuesOfTheWrongTypeAreNamed) {
    // Each case spoils one value of the pushed messages (`made`, by stream)
    // with a Python statement.
    struct Case {
        std::vector<std::string> streams;
        const char *spoil;
        std::string error;
    };
    // Values are not converted quietly: 400.0 is refused as a height although it is a whole
    // number, and '640' although it could be parsed. The error gives the value's name, the type
    // wanted, and the type and value found.
    const std::vector<Case> cases = {
        {{"primary"},
         "made['primary']._width = '640'",
         "Orvanta an image's getWidth() must be an int, got str ('640')"},
        {{"primary"},
         "made['primary']._height = 400.0",
         "Orvanta an image's getHeight() must be an int, got float (400.0)"},
        {{"primary"},
         "made['primary']._type = types.SimpleNamespace(name=8)",
         "Orvanta an image's getType().name must be a str, got int (8)"},
        {{"primary"},
         "made['primary'].getExposureTime = lambda: types.SimpleNamespace(total_seconds=lambda: 'x')",
         "Orvanta an image's getExposureTime().total_seconds() must be a float, got str ('x')"},
        {{"primary"},
         "made['primary']._sequence = '7'",
         "Orvanta a message's getSequenceNum() must be an int, got str ('7')"},
        {{"primary", "primaryScript", "trackedFeatures"},
         "made['trackedFeatures'].trackedFeatures[1].id = 1.5",
         "Orvanta a tracked feature's id must be an int, got float (1.5)"},
        {{"primary", "primaryScript", "trackedFeatures"},
         "made['trackedFeatures'].trackedFeatures[0].position.y = None",
         "Orvanta a tracked feature's position.y must be a float, got NoneType (None)"},
    };
    py::exec("import types", scope);
    for (const Case &c : cases) {
        configuration = Configuration();
        configuration.useStereo = false;
        // Rows with more than one stream are those that push tracked features, so the number of
        // streams decides whether the tracker is on.
        configuration.useFeatureTracker = c.streams.size() > 1;
        vio.clear();
        start(c.streams);
        // The spoiling statement changes the queued objects themselves through this name, so it
        // has to run after push() and before the poll.
        scope["made"] = push(c.streams);
        py::exec(c.spoil, scope);
        EXPECT_EQ(errorOf([&] { poller->pollFrames(); }), c.error) << c.spoil;
        // The value must be refused before the engine gets anything, even when it sits in the
        // second feature of a list.
        EXPECT_TRUE(vio.calls().empty()) << c.spoil;
    }
    // An IMU message.
    start({"primary"});
    py::list packets;
    // The y value of the accelerometer is text here, while the other values are valid, so the
    // error has to point at y.
    packets.append(py::make_tuple(2.0, py::make_tuple(0.1, "9.8", 0.0), 2.5, py::make_tuple(0.0, 0.0, 1.0)));
    py::module_ fake = py::module_::import("fake_oak");
    fake.attr("push")(device, "imu", fake.attr("imu")(packets));
    EXPECT_EQ(errorOf([&] { poller->pollImu(); }), "Orvanta an IMU report's y must be a float, got str ('9.8')");
}

} // namespace
