/*
 * Runs device sessions against a fake DepthAI module and a recording engine. The fixture installs
 * both, start() builds a pipeline and opens a session on a fake device, and messages pushed to
 * that device travel through the session's polling thread to the engine's log. The test thread
 * holds the Python lock, so it has to release it wherever it waits for a thread that needs it. The
 * session owns the engine, which the tests reach through a plain pointer that is good only while
 * the session is open.
 */
#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recording_vio.h"
#include "session_engine.h"
#include "support/exception_message.h"
#include "support/fake_depthai.h"
#include "usb_speed.h"

namespace {

namespace py = pybind11;
using oak_test::RecordingVio;
using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::Pipeline;
using orvanta::daiPlugin::Session;

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// An output whose primary camera sits at (1, 2, 3), turned a quarter about z.
struct PlacedOutput : orvanta::VioOutput {
    orvanta::CameraPose getCameraPose(int cameraIndex) const override {
        EXPECT_EQ(cameraIndex, 0);
        orvanta::CameraPose camera;
        // Set to a time of its own, so that a result stamped with the camera pose's time can be
        // told from one stamped with the output's.
        camera.pose.time = 7.0;
        camera.pose.position = {1, 2, 3};
        camera.pose.orientation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
        camera.velocity = {0.5, 0, 0};
        return camera;
    }
};

// Gives a test the fake device, a factory that makes recording engines, and helpers to start a
// session and feed it. A test may start several sessions in turn; engine then points to the newest
// one and enginesMade counts them all.
class DeviceSession : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::fakeDepthai();
        orvanta::daiPlugin::internal::setEngineFactory([this](const orvanta::daiPlugin::internal::EngineSettings &s) {
            auto made = std::make_unique<RecordingVio>(s);
            // The plain pointer is taken before ownership passes to the session through the return
            // value.
            engine = made.get();
            ++enginesMade;
            return made;
        });
    }

    // The session goes first, while the fake and the fixture still exist, because its polling
    // thread may be using them. The factory is then taken out since it holds a pointer to this
    // fixture.
    void TearDown() override {
        session.reset();
        orvanta::daiPlugin::internal::setEngineFactory(nullptr);
    }

    py::object device(py::object speed = py::none()) { return py::module_::import("fake_oak").attr("oak_d")(speed); }

    static py::object speed(const char *name) { return py::module_::import("depthai").attr("UsbSpeed").attr(name); }

    // The pipeline is a local object and is gone when this returns, so the session has to work
    // without it.
    std::unique_ptr<Session> start(const Configuration &configuration, const py::object &onDevice) {
        Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), configuration);
        return pipeline.startSession(onDevice);
    }

    // One IMU message of one packet: accelerometer (0, 0, 9.75) at 1 s,
    // gyroscope (0.5, 0, 0) at 1.25 s.
    static void pushImuPacket(const py::object &onDevice) {
        py::module_ fake = py::module_::import("fake_oak");
        py::list packets;
        // The tuple holds accelerometer time and vector, then gyroscope time and vector. The two
        // times differ so that a mix-up would show in the log.
        packets.append(py::make_tuple(1.0, py::make_tuple(0.0, 0.0, 9.75), 1.25, py::make_tuple(0.5, 0.0, 0.0)));
        fake.attr("push")(onDevice, "imu", fake.attr("imu")(packets));
    }

    // Waits, without the Python lock, until the call throws; its message.
    std::string firstError(const std::function<void()> &call) {
        // At most 500 tries with 2 ms between them, so it gives up after a little over a second at
        // the earliest. The call runs with the Python lock held; the release lasts to the end of
        // the loop body, which gives the polling thread its chance to run.
        for (int i = 0; i < 500; ++i) {
            const std::string error = errorOf(call);
            if (error != "<no exception>") return error;
            py::gil_scoped_release release;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "<no exception>";
    }

    RecordingVio *engine = nullptr;
    int enginesMade = 0;
    std::unique_ptr<Session> session;
};

TEST_F(DeviceSession, UnknownUsbSpeedOnlyWarns) {
    const std::string warning = "Orvanta WARN: UNKNOWN USB SPEED!\n\n" + std::string(76, '#') +
                                "\nIf you are using Power over Ethernet (PoE) device, this warning is likely\n"
                                "unnecessary. However, if you are seeing this while using USB cable, make\n"
                                "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
                                "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
                                std::string(76, '#') + "\n\n";
    // Capturing starts before the session does, because the warnings are printed while it starts.
    testing::internal::CaptureStderr();
    session = start(Configuration(), device(speed("UNKNOWN")));
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), warning), 2u) << "once per check";
    EXPECT_EQ(enginesMade, 1);
}

TEST_F(DeviceSession, LowUsbSpeedFailsOrWarnsTwice) {
    const std::string text = orvanta::daiPlugin::lowUsbSpeedText("HIGH");
    EXPECT_EQ(text.substr(0, 19), "LOW USB SPEED!\n\n###");
    EXPECT_NE(text.find("\nYour USB connection speed 'HIGH' is lower than required.\n"), std::string::npos);
    testing::internal::CaptureStderr();
    // With the default configuration a low speed is an error: the same text is thrown and printed,
    // with ERROR added in the printed form.
    EXPECT_EQ(errorOf([&] { session = start(Configuration(), device(speed("HIGH"))); }), "Orvanta " + text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: " + text + "\n");
    EXPECT_EQ(enginesMade, 0) << "refused before the engine is built or the thread runs";

    Configuration lenient;
    lenient.ensureSufficientUsbSpeed = false;
    testing::internal::CaptureStderr();
    session = start(lenient, device(speed("HIGH")));
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), "Orvanta WARN: " + text + "\n"), 2u);
    // Closed before the next start, since assigning to session would otherwise keep the old one
    // running until the new one had been built.
    session->close();
    lenient.silenceUsbWarnings = true;
    testing::internal::CaptureStderr();
    session = start(lenient, device(speed("FULL")));
    // "USB SPEED" is part of both the low speed and the unknown speed text, so this rules out
    // either warning.
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), "USB SPEED"), 0u);
}

TEST_F(DeviceSession, RecordingOnlyComesFromEachOfItsFlags) {
    // Each flag is set alone through a pointer to member, so a flag that did not count by itself
    // would fail its own round.
    for (auto flag : {&Configuration::recordingOnly, &Configuration::disableCameras, &Configuration::useEncodedVideo}) {
        Configuration configuration;
        configuration.useFeatureTracker = false;
        configuration.*flag = true;
        session = start(configuration, device());
        EXPECT_TRUE(engine->settings.recordingOnly);
        session->close();
    }
    session = start(Configuration(), device());
    EXPECT_FALSE(engine->settings.recordingOnly);
    EXPECT_EQ(engine->settings.width, 640);
    EXPECT_EQ(engine->settings.height, 400);
    EXPECT_NE(engine->settings.calibrationJson.find("\"cameras\""), std::string::npos);
}

TEST_F(DeviceSession, ExposureCommandsGoToTheControlStream) {
    py::object plain = device();
    session = start(Configuration(), plain);
    EXPECT_FALSE(engine->settings.autoExposureCallback) << "no callback without useVioAutoExposure";
    EXPECT_EQ(py::len(plain.attr("inputQueues")), 0u) << "no control stream opened";
    session->close();

    Configuration configuration;
    configuration.useVioAutoExposure = true;
    py::object controlled = device();
    session = start(configuration, controlled);
    ASSERT_TRUE(engine->settings.autoExposureCallback);
    // Value initialisation zeroes the whole output before the first exposure and gain are filled
    // in. That pair, 4500 and 320, is what must arrive as a single command.
    orvanta::AutoExposureOutput output{};
    output.exposureTimeMicros[0] = 4500;
    output.gain[0] = 320;
    {
        // Engine threads call it without the Python lock.
        py::gil_scoped_release release;
        // The callback has to take the Python lock itself to reach the control stream, so joining
        // with the lock still held would block both threads. After the join the command has been
        // sent and can be read below.
        std::thread([&] { engine->settings.autoExposureCallback(output); }).join();
    }
    const auto sent = controlled.attr("inputQueues")["orvanta_control"].attr("sent");
    using Settings = std::vector<std::pair<int, int>>;
    EXPECT_EQ(sent.cast<Settings>(), (Settings{{4500, 320}}));
}

TEST_F(DeviceSession, CamerasDisabledPollsOnlyTheImu) {
    Configuration configuration;
    configuration.disableCameras = true;
    session = start(configuration, device());
    const auto imuReads = [] {
        const std::vector<std::string> log = test_support::callLog();
        return std::count(log.begin(), log.end(), "has orvanta_imu");
    };
    // Until the polling thread has come round twice (a loaded machine may
    // take far longer than the few milliseconds it needs).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two reads of the IMU stream enclose one full polling round, so a camera stream that was
    // polled as well would be in the log by then.
    while (imuReads() < 2 && std::chrono::steady_clock::now() < deadline) {
        py::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Closing first stops the polling thread, so the log no longer grows while it is checked.
    session->close();
    for (const std::string &line : test_support::callLog())
        EXPECT_TRUE(line.rfind("has ", 0) != 0 || line == "has orvanta_imu") << line;
    EXPECT_GT(imuReads(), 1);
}

TEST_F(DeviceSession, ImuReachesTheEngineFromThePollingThread) {
    py::object onDevice = device();
    session = start(Configuration(), onDevice);
    pushImuPacket(onDevice);
    {
        // The polling thread needs the Python lock to read the fake queue, so the wait must not
        // hold it.
        py::gil_scoped_release release;
        EXPECT_TRUE(engine->waitForCall("addGyro"));
    }
    // The accelerometer sample comes first, which is why waiting for addGyro is enough. The lines
    // have no lock suffix, so both inputs were made without the Python lock.
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"addAcc 1 (0,0,9.75)", "addGyro 1.25 (0.5,0,0)"}));
}

// With outputQueueDropOldest off, an engine whose output queue is full
// waits inside the IMU input until a reader takes an output. A reader in
// Python needs the Python lock, so the input must be made without it.
TEST_F(DeviceSession, ImuInputWaitingForAPythonReaderGoesOn) {
    py::object onDevice = device();
    session = start(Configuration(), onDevice);
    // Has to come before the packet is pushed, or addGyro could pass through without waiting.
    engine->holdImuUntilRoom();
    pushImuPacket(onDevice);
    {
        py::gil_scoped_release release;
        ASSERT_TRUE(engine->waitForCall("addGyro"));
        // If the polling thread kept the Python lock while inside addGyro, this reader could not
        // get it to make room, and the wait would end as "stuck".
        std::thread reader([&] {
            py::gil_scoped_acquire lock;
            engine->makeRoom();
        });
        reader.join();
        EXPECT_TRUE(engine->waitForCall("room"));
    }
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"addAcc 1 (0,0,9.75)", "addGyro 1.25 (0.5,0,0)", "room"}));
}

// Nobody reads any more: close() must end the output queue before it waits
// for the polling thread, or both wait for ever.
TEST_F(DeviceSession, CloseEndsAnImuInputWaitingForRoom) {
    py::object onDevice = device();
    session = start(Configuration(), onDevice);
    const std::shared_ptr<const std::string> outcome = engine->holdImuUntilRoom();
    pushImuPacket(onDevice);
    {
        py::gil_scoped_release release;
        ASSERT_TRUE(engine->waitForCall("addGyro"));
    }
    // Called with the input still blocked and nobody making room. The engine may be gone
    // afterwards, so the outcome is read through the shared text and not through engine.
    session->close();
    EXPECT_EQ(*outcome, "ended");
}

TEST_F(DeviceSession, ForwardsInputsAndOutputs) {
    session = start(Configuration(), device());
    EXPECT_FALSE(session->hasOutput());
    EXPECT_EQ(session->getOutput(), nullptr);
    auto output = std::make_shared<PlacedOutput>();
    engine->queueOutput(output);
    EXPECT_TRUE(session->hasOutput());
    // The very same object comes back, since shared pointers are compared here.
    EXPECT_EQ(session->waitForOutput(), output);
    session->addTrigger(1.5, 4);
    orvanta::Pose pose{};
    pose.time = 2.0;
    session->addAbsolutePose(pose, {{{0.25, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.125);
    session->addGnss(3.0, {60.0, 24.0, 10.0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 4}}});
    // This thread holds the Python lock, yet no line has the lock suffix: the session gives the
    // lock up around these inputs as well.
    EXPECT_EQ(engine->calls(),
              (std::vector<std::string>{"addTrigger 1.5 4", "addAbsolutePose 2 0.25 0.125", "addGnss 3 60 4"}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { session->work(); }), "Orvanta Session::work() is DEPRECATED");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: Session::work() is DEPRECATED\n");
}

TEST_F(DeviceSession, ColourCameraPoseFollowsThePrimaryAlsoAfterClose) {
    py::object onDevice = device();
    const Configuration configuration;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), configuration);
    // Built separately from the same configuration and device, as a reference for what the session
    // works out by itself.
    const orvanta::daiPlugin::DeviceCalibration calibration =
        Pipeline::buildCalibrationJson(pipeline.configuration, pipeline.imuToCameraLeft, onDevice);
    session = pipeline.startSession(onDevice);
    const PlacedOutput output;
    const auto primaryToWorld = output.getCameraPose(0).pose.asMatrix();
    // Starts at zero because the loop below adds up the matrix product: the colour camera goes to
    // the primary camera first and from there to the world.
    orvanta::daiPlugin::Matrix4 expected{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) expected[r][c] += primaryToWorld[r][k] * calibration.rgbToPrimary[k][c];
    // The first round runs on an open session and the second on a closed one, so the pose must
    // come from calibration data the session keeps and not from the engine.
    for (int round = 0; round < 2; ++round) {
        const orvanta::CameraPose pose = session->getRgbCameraPose(output);
        const auto matrix = pose.pose.asMatrix();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(matrix[r][c], expected[r][c], 1e-12) << r << c;
        EXPECT_EQ(pose.pose.time, output.pose.time);
        ASSERT_TRUE(pose.camera);
        EXPECT_EQ(pose.camera->getIntrinsicMatrix(), calibration.rgbIntrinsics);
        session->close();
    }
}

TEST_F(DeviceSession, ClosedSessionsRefuseCallsAndCloseOnce) {
    session = start(Configuration(), device());
    session->close();
    session->close();
    testing::internal::CaptureStderr();
    const std::vector<std::function<void()>> calls = {
        [&] { session->hasOutput(); },
        [&] { session->getOutput(); },
        [&] { session->waitForOutput(); },
        [&] { session->addTrigger(1, 1); },
        [&] { session->addAbsolutePose(orvanta::Pose{}, {}, 1); },
        [&] { session->addGnss(1, {}, {}); },
    };
    // Every call that needs the engine is refused with the same text after close(), before it can
    // reach an engine that is gone.
    for (const auto &call : calls) EXPECT_EQ(errorOf(call), "Orvanta Session is closed.");
    testing::internal::GetCapturedStderr();
    session.reset(); // no second join
    EXPECT_EQ(enginesMade, 1);
}

TEST_F(DeviceSession, PollingErrorIsReportedAndReleasesWaiters) {
    Configuration configuration;
    configuration.useStereo = false;
    configuration.useFeatureTracker = false;
    py::object onDevice = device();
    session = start(configuration, onDevice);
    std::string waiterError;
    std::thread waiter([&] {
        py::gil_scoped_acquire lock;
        waiterError = errorOf([&] { session->waitForOutput(); });
    });
    {
        py::gil_scoped_release release;
        // Gives the waiter time to take the Python lock and enter waitForOutput(). Should it come
        // late, it meets the stored error instead, and the text expected is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testing::internal::CaptureStderr();
    py::module_ fake = py::module_::import("fake_oak");
    // The image is 320 by 200, while the default configuration works with 640 by 400, so the
    // polling thread fails on it.
    fake.attr("push")(onDevice, "primary", fake.attr("image")(1.0, 0, 320, 200));
    const std::string expected =
        "Orvanta DepthAI polling stopped after an error: Orvanta unexpected dimensions in primary mono image";
    EXPECT_EQ(firstError([&] { session->hasOutput(); }), expected);
    {
        py::gil_scoped_release release;
        waiter.join();
    }
    EXPECT_EQ(waiterError, expected);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Orvanta ERROR: Orvanta unexpected dimensions in primary mono image\n"), std::string::npos)
        << err;
    // The stored error also meets inputs made later, not just the calls for outputs.
    EXPECT_EQ(errorOf([&] { session->addTrigger(1, 1); }), expected);
    session->close();
}

TEST_F(DeviceSession, CloseWakesAWaitingThreadBeforeTheEngineGoes) {
    session = start(Configuration(), device());
    std::string waiterError;
    // Atomic because the test thread reads it without the Python lock while the waiter writes it.
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        py::gil_scoped_acquire lock;
        waiting = true;
        waiterError = errorOf([&] { session->waitForOutput(); });
    });
    {
        py::gil_scoped_release release;
        while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is set just before the wait begins, so this pause covers the step from the flag
        // into waitForOutput().
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testing::internal::CaptureStderr();
    session->close();
    {
        // The waiter needs the Python lock back before it can finish, so the lock must be free
        // during the join.
        py::gil_scoped_release release;
        waiter.join();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(waiterError, "Orvanta terminated during waitForOutput (not safe)");
}

} // namespace
