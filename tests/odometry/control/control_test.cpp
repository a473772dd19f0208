/*
 * Checks how the odometry control turns samples into outputs, with a scripted back end in place of
 * the filter. A rig ties the parts together: feed() sends frames and IMU samples, a script gives
 * the tracking status for each frame, the log notes what the back end was asked to do, and the
 * sink collects what the callback delivers. With the caller-thread settings the work is done
 * inside the input calls, so a test can look at the sink and the log straight after feeding. Tests
 * that switch the worker thread on have to wait for their results and read the sink under its
 * mutex.
 */
#include "control_test_doubles.h"
#include "odometry/control/control.h"
#include "odometry/control/sample_sync.h"
#include "odometry/records/debug_api.h"
#include "odometry/records/vps_sample.h"
#include "reconstruction/worker/reconstruction.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace odometry_control_test;
using odometry::Control;
using odometry::ControlSettings;
using odometry::Output;

// The part of an output that the tests compare. Equality is exact, also for times and positions,
// because two runs over the same input must agree to the last bit.
struct Delivered {
    double time;
    int number;
    int status;
    Eigen::Vector3d position;
    bool operator==(const Delivered &o) const {
        return time == o.time && number == o.number && status == o.status && position == o.position;
    }
};

// Collects outputs from whichever thread delivers them, hence the mutex. callback() captures this
// object, so the sink must outlive the control that uses it.
struct OutputSink {
    std::mutex mutex;
    std::vector<Delivered> delivered;

    Control::OutputCallback callback() {
        return [this](const Output &output) {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back({output.time, output.number, output.status, output.position()});
        };
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered.size();
    }
    std::vector<int> numbers() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> result;
        for (const Delivered &d : delivered) result.push_back(d.number);
        return result;
    }
};

// Frame sets every `frameInterval` seconds (numbered from 0) among IMU
// samples every 5 ms, from time 0 up to `duration`.
void feed(Control &control, double duration, double frameInterval = 0.1) {
    // Rounded because 0.1 / 0.005 need not come out as exactly 20 in floating point, and a plain
    // cast could cut it to 19.
    const int imuPerFrame = static_cast<int>(std::lround(frameInterval / 0.005));
    for (int k = 0; k * 0.005 <= duration; ++k) {
        // Computed from the index and not by adding up steps, so rounding errors do not grow along
        // the run.
        const double t = k * 0.005;
        // No frame is sent at time 0. With the default interval k = 20 gives frame 0 at 0.1 s and
        // k = 40 gives frame 1 at 0.2 s, so frame n has time 0.1 * (n + 1). A frame goes in just
        // before the IMU samples of the same time.
        if (k % imuPerFrame == 0 && k > 0) control.addFrame(frameSetAt(t, k / imuPerFrame - 1));
        addImuPair(control, t, 0.01 * k);
    }
}

// The control is declared last and so destroyed first, while the sink and the log it writes to
// still exist.
struct ControlRig {
    odometry::Parameters parameters;
    std::shared_ptr<BackEndLog> log = std::make_shared<BackEndLog>();
    OutputSink sink;
    std::unique_ptr<Control> control;

    ControlRig(ScriptedBackEnd::StatusScript script, ControlSettings settings = callerThreadSettings()) {
        control = Control::build(parameters, settings, sink.callback(), scriptedParts(log, script));
    }
};

// In these scripts 0 and 1 stand for initialising, 2 for tracking and 3 for lost. Frame 5 reports
// 0 after tracking has begun, and must be delivered with status 2 instead of being held back.
TEST(OdometryControl, InitialisingOutputsAreNotDeliveredAndStatusNeverFallsBackToInit) {
    // Frames 0 to 2 initialise, 3 and 4 track, 5 reports 0 again.
    ControlRig rig([](int frame) { return frame < 2 ? 0 : frame < 3 ? 1 : frame < 5 ? 2 : 0; });
    feed(*rig.control, 0.7);
    std::vector<Delivered> &d = rig.sink.delivered;
    ASSERT_EQ(rig.sink.numbers(), (std::vector<int>{3, 4, 5}));
    for (const Delivered &output : d) EXPECT_EQ(output.status, 2);
    EXPECT_EQ(d[0].time, 0.4) << "the frame set's input time";
}

TEST(OdometryControl, InitialisingOutputsAreDeliveredWhenAsked) {
    ControlSettings settings = callerThreadSettings();
    settings.outputWhileInitializing = true;
    ControlRig rig([](int frame) { return frame < 2 ? 1 : 2; }, settings);
    // Ends at 0.45 s, so the frames are 0 to 3 at 0.1 to 0.4 s, and IMU samples follow the last
    // one.
    feed(*rig.control, 0.45);
    EXPECT_EQ(rig.sink.numbers(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(OdometryControl, LosingTrackingRedeliversTheLastOutputAsLostAndResetsKeepingThePose) {
    ControlRig rig([](int frame) { return frame < 2 ? 2 : 3; });
    // Frames 0 to 2 arrive. The first two are tracked and delivered, and the third is lost:
    // instead of its own result, the output of frame 1 is delivered again with status 3.
    feed(*rig.control, 0.35);
    const std::vector<Delivered> &d = rig.sink.delivered;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[2].number, 1) << "a copy of the last delivered output";
    EXPECT_EQ(d[2].status, 3);
    EXPECT_EQ(d[2].position, d[1].position);
    // One rebuild, asked to keep the pose, so the odometry can go on from where it was.
    EXPECT_EQ(rig.log->rebuildsKeepingPose, (std::vector<bool>{true}));
}

TEST(OdometryControl, BackEndIsRebuiltFromScratchWhenTrackingNeverStarts) {
    ControlRig rig([](int) { return 0; });
    // The limit falls at 0.5 + 3 = 3.5 s, and the output at 3.5 does not exceed it, so the one at
    // 4.0 is the first that does. Feeding stops at 4.05, too early for a second timeout.
    feed(*rig.control, 4.05, 0.5); // first output at 0.5, then every 0.5 s
    // Timed out at 4.0 (> 0.5 + 3); the window then restarts at 4.0.
    EXPECT_EQ(rig.log->rebuildsKeepingPose, (std::vector<bool>{false}));
    EXPECT_EQ(rig.sink.size(), 0u);
}

TEST(OdometryControl, ResetBeforeAnySampleDoesNothing) {
    ControlRig rig([](int) { return 2; });
    // Nothing has been processed yet, so there is no state to throw away and no rebuild is logged.
    // The same call after some samples does rebuild, and passes its argument on.
    rig.control->resetBackEnd(true);
    EXPECT_TRUE(rig.log->rebuildsKeepingPose.empty());
    feed(*rig.control, 0.25);
    rig.control->resetBackEnd(false);
    EXPECT_EQ(rig.log->rebuildsKeepingPose, (std::vector<bool>{false}));
}

TEST(OdometryControl, RefusesFeaturesThisBuildDoesNotHave) {
    struct Case {
        std::function<void(ControlSettings &)> set;
        std::string message;
    };
    // A settings text for the AHRS counts as asking for it even when the flag is off. The last
    // case sets two refused options at once to pin down which one is reported.
    const Case cases[] = {
        {[](ControlSettings &s) { s.useAhrs = true; }, "Orvanta error: `useAhrs` requires build with VPS support."},
        {[](ControlSettings &s) { s.ahrsSettings = "x"; }, "Orvanta error: `useAhrs` requires build with VPS support."},
        {[](ControlSettings &s) { s.useAerialVioInit = true; },
         "Orvanta error: `useAerialVioInit` requires build with VPS support."},
        {[](ControlSettings &s) { s.vpsMapPath = "map"; },
         "Orvanta error: `vpsMapPath` requires build with VPS support."},
        {[](ControlSettings &s) {
             s.useAhrs = true;
             s.useAerialVioInit = true;
         },
         "Orvanta error: `useAhrs` requires build with VPS support."},
    };
    for (const Case &c : cases) {
        ControlSettings settings = callerThreadSettings();
        c.set(settings);
        odometry::Parameters parameters;
        // Built afresh for each case; the refusal comes from Control::build() itself, before any
        // sample is given.
        auto log = std::make_shared<BackEndLog>();
        EXPECT_EQ(errorOf([&] {
                      Control::build(
                          parameters, settings, [](const Output &) {}, scriptedParts(log, [](int) { return 2; }));
                  }),
                  c.message);
    }
}

TEST(OdometryControl, RefusesVpsSamplesAndPartsThisBuildLacks) {
    ControlRig rig([](int) { return 2; });
    EXPECT_EQ(errorOf([&] { rig.control->addVpsSample(odometry::VpsSample{}); }),
              "Orvanta error: VPS integration is not supported in this build");
    // The sliding-window back end is built, with its SLAM side.
    odometry::Parameters parameters;
    // These two builds use the shorter form of build(), which takes neither settings nor parts, so
    // the standard table has to supply the sliding-window back end.
    parameters.slam.useAft = true;
    EXPECT_NO_THROW(Control::build(parameters, [](const Output &) {}));
    parameters.slam.useSlam = true;
    EXPECT_NO_THROW(Control::build(parameters, [](const Output &) {}));
    // A table without the SLAM side refuses it by name when SLAM is asked for.
    ControlSettings settings = callerThreadSettings();
    settings.useSlidingWindowBackEnd = true;
    // Changes a copy of the standard table, so the builds in the other tests are not affected.
    // useSlam is still true from above, which is what makes the missing entry matter.
    odometry::ControlParts withoutSlamSide = odometry::ControlParts::standard();
    withoutSlamSide.slidingWindow.buildSlamBackEnd = nullptr;
    EXPECT_EQ(errorOf([&] {
                  Control::build(
                      parameters, settings, [](const Output &) {}, withoutSlamSide);
              }),
              "Orvanta error: The sliding-window SLAM back end is not available in this build.");
    // A table without the session refuses the back end by name.
    parameters.slam.useSlam = false;
    settings.useSlidingWindowBackEnd = true;
    odometry::ControlParts parts = odometry::ControlParts::standard();
    parts.buildSlidingWindowSession = nullptr;
    EXPECT_EQ(errorOf([&] {
                  Control::build(
                      parameters, settings, [](const Output &) {}, parts);
              }),
              "Orvanta error: The sliding-window back end is not available in this build.");
}

TEST(OdometryControl, TheStandardPartsBuildDenseReconstructionWithAndWithoutTexturing) {
    const odometry::ControlParts parts = odometry::ControlParts::standard();
    ASSERT_TRUE(parts.slam.buildReconstruction);
    odometry::ParametersSlam slam;
    // Without useReconstruction the builder returns null and does not throw, so a null result
    // means the feature is off.
    EXPECT_EQ(parts.slam.buildReconstruction(slam), nullptr);
    slam.useReconstruction = true;
    for (const bool texturing : {false, true}) {
        slam.reconstructionTexture = texturing;
        EXPECT_NE(parts.slam.buildReconstruction(slam), nullptr) << "texturing " << texturing;
    }
}

TEST(OdometryControl, WithoutBackEndInputsAreSynchronisedButNothingIsDelivered) {
    ControlSettings settings = callerThreadSettings();
    settings.useFilterBackEnd = false;
    ControlRig rig([](int) { return 2; }, settings);
    // The trigger shows that it gives no output either when there is no back end to fill one in.
    rig.control->addTrigger(0.2, 5);
    feed(*rig.control, 0.5);
    EXPECT_EQ(rig.sink.size(), 0u);
    EXPECT_EQ(rig.log->processCalls, 0);
    EXPECT_EQ(rig.control->statusString(), "");
}

TEST(OdometryControl, EachTriggerGetsOneOutputAtItsTimeWithItsTag) {
    ControlSettings settings = callerThreadSettings();
    // Frame outputs are kept from the callback, so whatever the sink holds was made for a trigger
    // and carries the trigger's tag as its number.
    settings.outputFromControl = false; // only trigger outputs reach the callback
    ControlRig rig([](int) { return 2; }, settings);
    rig.control->addTrigger(0.05, 11); // before the start, still in the window later
    rig.control->addTrigger(0.3, 12);
    rig.control->addTrigger(0.31, 13);
    feed(*rig.control, 0.6);
    std::map<int, double> times;
    for (const Delivered &d : rig.sink.delivered) {
        // Checked before the entry is stored, since a second output with the same tag would
        // otherwise overwrite the first unnoticed.
        EXPECT_EQ(times.count(d.number), 0u) << "one output per trigger";
        times[d.number] = d.time;
        // The scripted back end puts the time it was asked for into x, so this tells an output
        // made for the trigger from a copy of a frame's output.
        EXPECT_EQ(d.position.x(), d.time) << "filled by the back end at the trigger time";
    }
    EXPECT_EQ(times, (std::map<int, double>{{11, 0.05}, {12, 0.3}, {13, 0.31}}));
    EXPECT_EQ(rig.log->triggerCalls, 3);
}

TEST(OdometryControl, AltitudeOffsetIsAddedBeforeQueueing) {
    ControlSettings settings = callerThreadSettings();
    settings.altitudeOffset = 2.5f;
    // The input 10.0 becomes 12.5 with the offset of 2.5. These values are exact in float, so the
    // check below needs no tolerance.
    ControlRig rig([](int) { return 2; }, settings);
    rig.control->addAltitude(0.0, 10.0f);
    feed(*rig.control, 0.1);
    bool seen = false;
    // Steps without an altitude have an empty entry, so the loop skips them and the flag proves
    // that at least one step had a value.
    for (const auto &altitude : rig.log->altitudes)
        if (altitude) {
            EXPECT_EQ(altitude->altitude, 12.5f);
            seen = true;
        }
    EXPECT_TRUE(seen);
}

// Makes a GNSS input with the same standard deviation on all three axes and no correlation: 2 m
// gives a covariance with 4 on the diagonal.
slam::PoseSampleMaybeWgs gnssInput(double time, double standardDeviation) {
    slam::PoseSampleMaybeWgs input;
    input.time = time;
    input.kind = slam::PoseSample::GNSS;
    input.hasWgs = true;
    input.wgs = {60.0 + 1e-5 * time, 24.0, 35.0};
    input.positionCovariance = Eigen::Matrix3d::Identity() * standardDeviation * standardDeviation;
    return input;
}

TEST(OdometryControl, UncertainGlobalPosesAreDroppedWithRateLimitedWarnings) {
    ControlSettings settings = callerThreadSettings();
    settings.poseSampleQueueSize = 0;
    ControlRig rig([](int) { return 2; }, settings);
    // Horizontal uncertainty sqrt(sqrt(2) s²) against the limit 6.
    const double tooUncertain = 6.0 / std::pow(2.0, 0.25) * 1.001;
    // With equal deviations s the uncertainty is the fourth root of 2 times s, about 1.189 s. The
    // s used here is about 5.05, which gives 6.006 and is just over the limit of 6. The single
    // input after the loop has s = 1, gives about 1.19 and passes.
    for (int i = 0; i < 100; ++i) rig.control->addPoseSample(gnssInput(0.001 * i, tooUncertain));
    rig.control->addPoseSample(gnssInput(0.1, 1.0));
    // Capturing begins only now, after the poses were added, so the warnings must come when the
    // poses are taken up during feeding.
    testing::internal::CaptureStderr();
    feed(*rig.control, 0.3);
    const std::string log = testing::internal::GetCapturedStderr();
    // The 100 dropped inputs give warnings at counts 1, 10 and 100. The total checked after the
    // loop makes sure that no other count is reported.
    for (int count : {1, 10, 100})
        EXPECT_EQ(countLines(log, "Orvanta WARN: Dropping `GNSS` global pose inputs (count " + std::to_string(count) +
                                      "). Consider increasing `maxGnssUncertainty` (current value 6.0).\n"),
                  1)
            << log;
    EXPECT_EQ(countLines(log, "global pose inputs"), 3);

    // Runs over the back-end steps. The poses and the origin of a step share an index, so the
    // origin looked up is the one known when the pose was handed over.
    std::size_t passed = 0;
    for (std::size_t i = 0; i < rig.log->globalPoses.size(); ++i) {
        for (const slam::PoseSample &pose : rig.log->globalPoses[i]) {
            ++passed;
            EXPECT_EQ(pose.time, 0.1);
            // The first WGS-84 input fixes the origin at zero altitude.
            ASSERT_TRUE(rig.log->origins[i].has_value());
            EXPECT_NEAR(pose.position.x(), 0.0, 1e-6);
            EXPECT_NEAR(pose.position.z(), 35.0, 1e-3);
        }
    }
    EXPECT_EQ(passed, 1u);
}

TEST(OdometryControl, GlobalPosesAreMovedFromTheOutputFrameToTheImu) {
    ControlSettings settings = callerThreadSettings();
    // The IMU sits 1 m along the output frame's x axis, turned 90° about z.
    settings.imuToOutput << 0, -1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1;
    ControlRig rig([](int) { return 2; }, settings);
    slam::PoseSampleMaybeWgs withOrientation;
    withOrientation.time = 0.1;
    withOrientation.kind = slam::PoseSample::EXTERNAL;
    withOrientation.position = Eigen::Vector3d(5, 0, 0);
    // World-to-output rotation of -90° about z: the output's x axis points along world y.
    withOrientation.orientation = Eigen::Vector4d(std::cos(M_PI / 4), 0, 0, -std::sin(M_PI / 4));
    withOrientation.positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    // The second pose differs only in its time and in an orientation of all zeros, which is no
    // rotation and stands for an unknown one.
    slam::PoseSampleMaybeWgs positionOnly = withOrientation;
    positionOnly.time = 0.15;
    positionOnly.orientation.setZero();
    rig.control->addPoseSample(withOrientation);
    rig.control->addPoseSample(positionOnly);
    feed(*rig.control, 0.3);

    std::vector<slam::PoseSample> poses;
    // Joins the poses of all steps, because which step a pose arrives with does not matter here.
    for (const auto &step : rig.log->globalPoses) poses.insert(poses.end(), step.begin(), step.end());
    ASSERT_EQ(poses.size(), 2u);
    // The offset (1, 0, 0) in the output frame is turned by +90 degrees to (0, 1, 0) in the world,
    // which moves (5, 0, 0) to (5, 1, 0). In the check after it the sign is ignored, because a
    // quaternion and its negative are the same rotation.
    EXPECT_TRUE(poses[0].position.isApprox(Eigen::Vector3d(5, 1, 0), 1e-12)) << poses[0].position.transpose();
    // Output turned +90°, IMU a further +90° relative to it: 180° about z.
    EXPECT_NEAR(std::abs(poses[0].orientation(3)), 1.0, 1e-12);
    // A quarter turn about z swaps the x and y variances, so 1, 2, 3 becomes 2, 1, 3, and z is
    // left as it was.
    EXPECT_TRUE(poses[0].positionCovariance.isApprox(Eigen::Vector3d(2, 1, 3).asDiagonal().toDenseMatrix(), 1e-12));
    EXPECT_EQ(poses[1].position, Eigen::Vector3d(5, 0, 0)) << "no orientation, not moved";
}

TEST(OdometryControl, ImuAndFrameTimeShiftReachTheSynchroniser) {
    ControlSettings settings = callerThreadSettings();
    settings.frameTimeOffset = 0.05;
    ControlRig rig([](int) { return 2; }, settings);
    feed(*rig.control, 0.5);
    // After the first step frames are moved 0.05 s earlier: frame 2 (input 0.3) joins 0.25.
    ASSERT_GE(rig.log->frameNumbers.size(), 1u);
    // Frame numbers and sample times are logged side by side, one entry for each step, so the same
    // index gives the time at which a frame was used.
    for (std::size_t i = 0; i < rig.log->frameNumbers.size(); ++i) {
        if (rig.log->frameNumbers[i] == 2) {
            EXPECT_NEAR(rig.log->sampleTimes[i], 0.25, 1e-12);
        }
    }
    for (const Delivered &d : rig.sink.delivered) {
        if (d.number == 2) {
            // The scripted back end reports the frame set's own time in z, so the set itself must
            // have been moved and not merely matched to an earlier sample.
            EXPECT_NEAR(d.position.z(), 0.25, 1e-12) << "the set's time was moved";
        }
    }
}

// The calibrated camera-IMU shift moves every frame, the first one too, and
// whatever the filter's own time shift setting; the filter's estimate adds to
// it once a back-end step has run, when time shifts are applied to frames.
TEST(OdometryControl, FramesJoinTheImuSampleOfTheirCaptureTime) {
    // The last field is the total shift expected: 0.02 + 0.005 = 0.025 when the filter's estimate
    // is applied, and 0.02 when it is not. These are multiples of the 5 ms IMU step, so a shifted
    // frame meets a sample exactly.
    struct Case {
        const char *name;
        double calibratedShift;
        bool applyTimeShiftToFrames;
        double filterShift;
        double offset;
    };
    const Case cases[] = {
        {"no shift", 0.0, true, 0.0, 0.0},
        {"frames 20 ms late", 0.02, true, 0.0, 0.02},
        {"frames 20 ms early", -0.02, true, 0.0, -0.02},
        {"with the filter's estimate", 0.02, true, 0.005, 0.025},
        {"filter's estimate not applied", 0.02, false, 0.005, 0.02},
    };
    for (const Case &c : cases) {
        ControlSettings settings = callerThreadSettings();
        settings.imuToCameraShiftSeconds = c.calibratedShift;
        settings.applyTimeShiftToFrames = c.applyTimeShiftToFrames;
        odometry::Parameters parameters;
        auto log = std::make_shared<BackEndLog>();
        odometry::ControlParts parts = scriptedParts(log, [](int) { return 2; });
        // Replaces the scripted builder so that the back end reports this case's own time shift.
        // The lambda refers to the loop's local variables, which live as long as the control built
        // from it.
        parts.buildFilterSession = [&](const odometry::Parameters &, odometry::Barometer *, const slam::SlamParts &) {
            auto backEnd = std::make_unique<ScriptedBackEnd>(log, [](int) { return 2; });
            backEnd->timeShiftValue = c.filterShift;
            return std::unique_ptr<odometry::EkfBackEnd>(std::move(backEnd));
        };
        OutputSink sink;
        auto control = Control::build(parameters, settings, sink.callback(), parts);
        feed(*control, 0.6);
        int frames = 0;
        for (std::size_t i = 0; i < log->frameNumbers.size(); ++i) {
            const int n = log->frameNumbers[i];
            // Steps that carry no frame have a negative number and say nothing about frame times.
            if (n < 0) continue;
            ++frames;
            const double input = 0.1 * (n + 1);
            // The first frame may meet the synchroniser before any step has
            // run: then only the calibrated shift applies to it.
            if (n == 0 && std::abs(log->sampleTimes[i] - (input - c.calibratedShift)) < 1e-9) continue;
            // Frame 1 has input time 0.2. With a shift of 0.025 it must be used at 0.175, and with
            // -0.02 at 0.22.
            EXPECT_NEAR(log->sampleTimes[i], input - c.offset, 1e-9) << c.name << ", frame " << n;
        }
        // Guards against a run in which no frames came through and the loop above checked nothing.
        EXPECT_GE(frames, 4) << c.name;
    }
}

// Records which hooks of the debug connection were called.
class RecordingPublisher : public odometry::DebugPublisher {
public:
    // The counters are plain integers, which is enough here because the test using them runs the
    // control on the calling thread.
    void onSample(const odometry::SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
                  const std::vector<odometry::SampleSync::Trigger> &) override {
        ++samples;
    }
    void onTrackingStatus(int) override { ++statuses; }
    void onPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) override { ++poses; }
    int samples = 0;
    int statuses = 0;
    int poses = 0;
};

TEST(OdometryControl, DebugConnectionSeesFramesStatusesAndFrontEndOutputs) {
    ControlSettings settings = callerThreadSettings();
    settings.useFrontEnd = true;
    ControlRig rig([](int) { return 2; }, settings);
    RecordingPublisher publisher;
    odometry::DebugAPI api;
    api.publisher = &publisher;
    // Connected before feeding, so that the counts cover the run from its first sample.
    rig.control->connectDebugAPI(api);
    feed(*rig.control, 0.5);
    rig.control->flushFrontEndOutputs();
    // Frame 4 arrives at 0.5 s, the very end of the feed. No later IMU sample follows it, so it is
    // not processed and the count stays at 4.
    EXPECT_EQ(publisher.samples, 4) << "frames 0 to 3 were processed";
    EXPECT_EQ(publisher.statuses, 4);
    EXPECT_EQ(publisher.poses, int(rig.sink.size()));
}

TEST(OdometryControl, FrontEndDeliversFrameOutputsOnFlush) {
    ControlSettings settings = callerThreadSettings();
    settings.useFrontEnd = true;
    ControlRig rig([](int) { return 2; }, settings);
    // The back end processes frames here too, but with the front end on its results serve as bases
    // to extrapolate from and are not delivered themselves.
    feed(*rig.control, 0.5);
    EXPECT_EQ(rig.sink.size(), 0u) << "nothing before the flush";
    rig.control->flushFrontEndOutputs();
    // Frame 0's trigger came before any base; frames 1 to 4 are extrapolated.
    EXPECT_EQ(rig.sink.numbers(), (std::vector<int>{1, 2, 3, 4}));
    // An extrapolated output keeps its frame's input time: frame 4 is delivered at 0.5 s although
    // the back end has not processed it yet.
    for (const Delivered &d : rig.sink.delivered) EXPECT_NEAR(d.time, 0.1 * (d.number + 1), 1e-12);
}

// Runs the same input either in the calling thread or with the worker thread, and returns what was
// delivered. The script reports lost tracking on every seventh frame, so resets are part of the
// comparison.
std::vector<Delivered> runRecording(bool workerThread) {
    ControlSettings settings = callerThreadSettings();
    settings.vioThread = workerThread;
    // Room for all 20 frames at once, so a worker that falls behind the feed does not run out of
    // space.
    settings.frameQueueSize = 100;
    ControlRig rig([](int frame) { return frame % 7 == 6 ? 3 : 2; }, settings);
    // The tag 100 is larger than any frame number in the run, so the trigger's output cannot be
    // taken for a frame's.
    rig.control->addTrigger(0.52, 100);
    feed(*rig.control, 2.0);
    // Frames 0 to 18 are processed; 6 and 13 report lost and are replaced by
    // copies of the outputs before them; one trigger.
    const std::size_t expected = 17 + 2 + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // In the caller-thread run the outputs are already there and the loop ends at once. size()
    // locks the mutex by itself, so the lock below may only be taken after the loop.
    while (rig.sink.size() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(rig.sink.mutex);
    return rig.sink.delivered;
}

TEST(OdometryControl, WorkerThreadAndCallerThreadGiveTheSameOutputs) {
    const std::vector<Delivered> callerThread = runRecording(false);
    const std::vector<Delivered> workerThread = runRecording(true);
    // Without this check, two runs that both came out short would still count as equal.
    EXPECT_EQ(callerThread.size(), 20u);
    EXPECT_TRUE(callerThread == workerThread);
}

TEST(OdometryControl, FailureOnTheWorkerThreadDoesNotEndTheProcess) {
    ControlSettings settings = callerThreadSettings();
    settings.vioThread = true;
    auto log = std::make_shared<BackEndLog>();
    OutputSink sink;
    odometry::Parameters parameters;
    auto control = Control::build(parameters, settings, sink.callback(),
                                  scriptedParts(
                                      log, [](int) { return 2; },
                                      [](const odometry::SyncedSample &s) {
                                          // Frame 0 goes through normally and the step with frame
                                          // 1 throws, so the failure comes after one good output.
                                          if (s.frameSet && s.frameSet->number == 1)
                                              throw std::runtime_error("Orvanta error: broken step");
                                      }));
    testing::internal::CaptureStderr();
    std::string error = "<no exception>";
    // Generous: a loaded machine may run the worker far behind the feed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Keeps feeding because a failure on the worker can reach the caller only through a later
    // input call. The first call that throws ends the loop, and the deadline ends it if none does.
    for (int k = 0; error == "<no exception>" && std::chrono::steady_clock::now() < deadline; ++k) {
        error = errorOf([&] {
            if (k % 20 == 0 && k > 0) control->addFrame(frameSetAt(k * 0.005, k / 20 - 1));
            addImuPair(*control, k * 0.005);
        });
        // Slows the feed a little, so that the worker can reach the failing step without a long
        // backlog building up.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::string stderrText = testing::internal::GetCapturedStderr();
    // The stored failure is reported with the usual prefix at the front, while the log line
    // checked next holds just the cause and appears once.
    EXPECT_EQ(error, "Orvanta error: Odometry stopped after an error: broken step");
    EXPECT_EQ(countLines(stderrText, "Orvanta ERROR: broken step\n"), 1);
    EXPECT_EQ(sink.numbers(), std::vector<int>{0}) << "nothing is delivered after the failure";
    // The worker has already failed at this point, and destroying the control must still be able
    // to join it.
    control.reset(); // joins without hanging
}

} // namespace
