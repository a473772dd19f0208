/*
 * Drives the synchroniser that merges IMU samples, camera frame sets and slower sensors into one
 * time-ordered series of callbacks. A Recorder stores what each callback received, and the tests
 * compare its list and the captured warnings with hand-worked times. An IMU sample is released
 * only once a later one is queued, so the last one added usually stays behind and the expected
 * counts are one short. Most tests switch the worker thread off, which makes callbacks run inside
 * the add calls; the tests near the end cover the worker, failures and blocking replay.
 */
#include "control_test_doubles.h"
#include "odometry/control/control_settings.h"
#include "odometry/control/sample_sync.h"
#include "support/exception_message.h"
#include "util/sensors/lidar_sample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using odometry::SampleSync;
using odometry::SyncedSample;
using odometry_control_test::countLines;
using odometry_control_test::frameSetAt;

// What one synced sample carried.
struct Received {
    double time = 0.0;
    // Stays -1 when no frame set joined the sample; frameNumbers() relies on this to skip such
    // entries.
    int frameNumber = -1;
    double frameTime = 0.0;
    SyncedSample sample;
    std::vector<double> poseTimes;
    std::vector<int> triggerTags;
};

struct Recorder {
    std::vector<Received> received;
    // Returned from every callback. False stands for a consumer that has not started yet, which
    // holds triggers back.
    bool answer = true;

    SampleSync::Callback callback() {
        // The lambda keeps a pointer to this recorder, so the recorder must outlive the
        // synchroniser. The tests declare it first, which makes it the last of the two to be
        // destroyed.
        return [this](SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                      const std::vector<SampleSync::Trigger> &triggers) {
            Received r;
            r.time = sample.imu.time;
            if (sample.frameSet) {
                r.frameNumber = sample.frameSet->number;
                r.frameTime = sample.frameSet->time;
            }
            r.sample = sample;
            for (const auto &pose : poses) r.poseTimes.push_back(pose.time);
            for (const auto &trigger : triggers) r.triggerTags.push_back(trigger.tag);
            received.push_back(r);
            return answer;
        };
    }

    std::vector<int> frameNumbers() const {
        std::vector<int> numbers;
        for (const Received &r : received)
            if (r.frameNumber >= 0) numbers.push_back(r.frameNumber);
        return numbers;
    }
};

odometry::ImuSample imuAt(double t) {
    odometry::ImuSample sample;
    sample.time = t;
    sample.accelerometerTime = t;
    return sample;
}

// Without the worker, callbacks run on the thread that adds the input, so a test can read the
// recorder right after an add call without locking.
odometry::ControlSettings callerThread() {
    odometry::ControlSettings settings;
    settings.vioThread = false;
    return settings;
}

TEST(SampleSynchroniser, FrameJoinsTheNearestImuSampleAndTheLaterOnATie) {
    struct Case {
        std::vector<double> imuTimes;
        double offset;
        double expectedJoin;
    };
    // For a set at 10.0, 9.75 is nearer than 10.5 (0.25 against 0.5), while 9.5 and 10.5 tie and
    // the later wins. The sample at 11.0 is there to let 10.5 be released.
    const Case cases[] = {
        {{9.75, 10.5, 11.0}, 0.0, 9.75},
        {{9.5, 10.5, 11.0}, 0.0, 10.5},
        {{9.5, 10.5, 11.0}, 0.5, 9.5}, // the set is moved to 9.5
    };
    for (const Case &c : cases) {
        Recorder recorder;
        auto sync = SampleSync::build(callerThread(), recorder.callback());
        sync->setFrameTimeOffset(c.offset);
        auto frameSet = frameSetAt(10.0, 4);
        sync->addFrame(frameSet);
        for (double t : c.imuTimes) sync->addImu(imuAt(t));
        int joined = 0;
        for (const Received &r : recorder.received) {
            if (r.frameNumber != 4) continue;
            ++joined;
            EXPECT_EQ(r.time, c.expectedJoin);
            // The set travels with its shifted time, 9.5 for an offset of 0.5, while inputTime
            // below keeps the 10.0 it was given.
            EXPECT_EQ(r.frameTime, 10.0 - c.offset);
        }
        // A set is consumed by the sample it joins and must not show up in a second one.
        EXPECT_EQ(joined, 1);
        EXPECT_EQ(frameSet->inputTime, 10.0);
        EXPECT_EQ(frameSet->sequenceIndex, 0);
    }
}

TEST(SampleSynchroniser, ImuWaitsForFramesUntilTheyAreCovered) {
    Recorder recorder;
    auto sync = SampleSync::build(callerThread(), recorder.callback());
    for (double t : {0.0, 0.1, 0.2}) sync->addImu(imuAt(t));
    EXPECT_TRUE(recorder.received.empty()) << "no frame set queued";
    // 0.25 lies beyond the newest IMU time, 0.2, so the three queued samples still wait.
    sync->addFrame(frameSetAt(0.25, 0));
    sync->addImu(imuAt(0.3));
    // Ready while the newest IMU time covers the queued set; 0.3 stays as the next sample.
    ASSERT_EQ(recorder.received.size(), 3u);
    EXPECT_EQ(recorder.frameNumbers(), std::vector<int>{});
    // The set is midway between 0.2 and 0.3 and goes to the later one, which can leave only now
    // that 0.4 follows it.
    sync->addImu(imuAt(0.4));
    EXPECT_EQ(recorder.frameNumbers(), std::vector<int>{0});
    EXPECT_EQ(recorder.received.back().time, 0.3);
}

TEST(SampleSynchroniser, DuplicateTimestampWarningsAreRateLimited) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.sampleQueueSize = 0; // nothing is released, nothing is dropped
    auto sync = SampleSync::build(settings, recorder.callback());
    testing::internal::CaptureStderr();
    // The first sample is no duplicate, so 2501 calls make 2500 duplicates, and the warnings come
    // at 1, 50 and 2500.
    for (int i = 0; i < 2501; ++i) sync->addImu(imuAt(1.0));
    sync->addFrame(frameSetAt(1.0, 0));
    // The set added before the loop is the valid one; these 100 repeat its time and are discarded,
    // with warnings at 1, 10 and 100.
    for (int i = 0; i < 100; ++i) sync->addFrame(frameSetAt(1.0, i + 1));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(log, "Duplicate IMU timestamps"), 3) << log;
    for (const char *count : {"count 1\n", "count 50\n", "count 2500\n"})
        EXPECT_EQ(countLines(log, std::string("Orvanta WARN: Duplicate IMU timestamps, ") + count), 1) << count;
    EXPECT_EQ(countLines(log, "Duplicate or unordered frame timestamps"), 3) << log;
    for (const char *count : {"count 1\n", "count 10\n", "count 100\n"})
        EXPECT_EQ(countLines(log, std::string("discarded frame ") + count), 1) << count;
}

TEST(SampleSynchroniser, FullFrameQueueIsThinnedByHalfWithTheLikelyCause) {
    struct Case {
        bool withImu;
        std::string warning;
    };
    const Case cases[] = {
        {false, "Orvanta WARN: Dropping 5 frames! Cause: No IMU input (no IMU sample has arrived, or every one was "
                "refused)\n"},
        {true, "Orvanta WARN: Dropping 5 frames! Likely cause: Frames are ahead of IMU by 1.0000s\n"},
    };
    for (const Case &c : cases) {
        Recorder recorder;
        auto sync = SampleSync::build(callerThread(), recorder.callback());
        if (c.withImu) sync->addImu(imuAt(0.0));
        testing::internal::CaptureStderr();
        // The eleventh set makes the queue overflow. Every second one goes, numbers 1, 3, 5, 7 and
        // 9, so that the remaining sets still span the whole time instead of leaving one long
        // hole.
        for (int i = 0; i <= 10; ++i) sync->addFrame(frameSetAt(1.0 + 0.5 * i, i));
        const std::string log = testing::internal::GetCapturedStderr();
        // The lead is measured from the earliest queued set: 1.0 - 0.0 = 1.0 s, although the
        // newest is at 6.0.
        EXPECT_EQ(log, c.warning);
        // The samples run to 7.5 s, past the last set at 6.0, so every surviving set finds its
        // sample.
        for (int i = 1; i <= 150; ++i) sync->addImu(imuAt(0.05 * i));
        EXPECT_EQ(recorder.frameNumbers(), (std::vector<int>{0, 2, 4, 6, 8, 10}));
    }
}

// Frames far behind the IMU were not given in time order with it: that is
// the cause named, not a slow engine. Either warning, however often due, is
// shown ten times and then counted.
TEST(SampleSynchroniser, DropsOfUnorderedInputAndImuGapsAreNamedAndCapped) {
    Recorder recorder;
    testing::internal::CaptureStderr();
    {
        // The synchroniser ends with this block, before the capture is read, because the totals
        // are known only then and must still reach the log.
        auto sync = SampleSync::build(callerThread(), recorder.callback());
        for (double t : {99.99, 100.0}) sync->addImu(imuAt(t));
        // The first drop comes with the eleventh set, at 1.1 s, which gives 100.0 - 1.1 = 98.9 s
        // in the warning.
        for (int i = 0; i < 200; ++i) sync->addFrame(frameSetAt(0.1 * (i + 1), i));
        // Thirty steps of 0.5 s, the first from 100.0 to 100.5, make 30 gaps; the step from 99.99
        // to 100.0 is not reported as one.
        for (int i = 1; i <= 30; ++i) sync->addImu(imuAt(100.0 + 0.5 * i));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(log, "Orvanta WARN: Dropping 5 frames! Cause: IMU samples run 98.9000s ahead of the newest "
                              "frame: frames and IMU samples must be given in time order\n"),
              1)
        << log;
    EXPECT_EQ(countLines(log, "Dropping "), 10) << log;
    EXPECT_EQ(countLines(log, "running too slow"), 0) << log;
    EXPECT_EQ(countLines(log, "Large time gap between IMU samples: 0.5000s."), 10) << log;
    for (const char *kind : {"frame drops", "large time gaps between IMU samples"})
        EXPECT_EQ(countLines(log, std::string("Orvanta WARN: Further ") + kind + " are counted, not shown.\n"), 1);
    EXPECT_EQ(countLines(log, "Orvanta WARN: 30 large time gaps between IMU samples in all (the first 10 shown).\n"), 1)
        << log;
    EXPECT_EQ(countLines(log, " frame drops in all (the first 10 shown).\n"), 1) << log;
}

TEST(SampleSynchroniser, ReleasesWithoutFramesOnceTheImuBufferIsFull) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.sampleQueueSize = 5;
    auto sync = SampleSync::build(settings, recorder.callback());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 15; ++i) sync->addImu(imuAt(0.01 * i));
    const std::string log = testing::internal::GetCapturedStderr();
    // From the fifth sample on, each add releases one: 15 - 5 + 1 = 11, and four stay queued. The
    // warning is rate limited, so these eleven releases print it only three times.
    EXPECT_EQ(recorder.received.size(), 11u);
    EXPECT_EQ(countLines(log, "Orvanta WARN: IMU buffer max size exceeded, not waiting for more frames\n"), 3);
}

TEST(SampleSynchroniser, ImuBufferIsBoundedWhenNothingIsReleased) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.sampleQueueSize = 2; // IMU buffer limit 20
    // The 25 samples span just 24 s, far less than this, so none is released for want of frames
    // and the size limit alone has to bound the buffer.
    settings.imuBufferSeconds = 1000.0f;
    auto sync = SampleSync::build(settings, recorder.callback());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 25; ++i) sync->addImu(imuAt(i));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(log, "Orvanta WARN: dropping imuSamples\n"), 1);
    EXPECT_TRUE(recorder.received.empty());
    // This sample is more than 1000 s later than the queued ones, which ends the wait. It is also
    // the 26th against a limit of 20, so it causes the sixth drop, and 6.0 is the earliest left.
    sync->addImu(imuAt(2000.0));
    ASSERT_FALSE(recorder.received.empty());
    EXPECT_EQ(recorder.received.front().time, 6.0) << "the six earliest samples were dropped";
}

// One auxiliary stream of the synchroniser: how to add a sample at a time
// and how to read which one joined a synced sample.
struct AuxiliaryStream {
    const char *name;
    std::function<void(SampleSync &, double)> add;
    std::function<std::optional<double>(const SyncedSample &)> joinedTime;
};

// Works for each optional field whose value has a time, so one helper serves all the auxiliary
// streams.
template <class Field>
std::optional<double> timeOf(const Field &field) {
    // The conversion is spelled out because a plain double and nullopt have no common type in a
    // conditional expression.
    return field ? std::optional<double>(field->time) : std::nullopt;
}

// Lets one test body run over all five streams. Only the times matter to it; the measured values
// are arbitrary.
std::vector<AuxiliaryStream> auxiliaryStreams() {
    return {
        {"altitude", [](SampleSync &s, double t) { s.addAltitude(t, float(t)); },
         [](const SyncedSample &s) { return timeOf(s.altitude); }},
        {"heading", [](SampleSync &s, double t) { s.addHeading(t, 0.5f); },
         [](const SyncedSample &s) { return timeOf(s.heading); }},
        {"speed",
         [](SampleSync &s, double t) {
             s.addSpeed({t, 1.0, 0.1});
         },
         [](const SyncedSample &s) { return timeOf(s.speed); }},
        {"barometer", [](SampleSync &s, double t) { s.addBarometer(t, 1000.0, std::nullopt); },
         [](const SyncedSample &s) { return timeOf(s.barometer); }},
        {"velocity",
         [](SampleSync &s, double t) {
             odometry::VelocitySample v;
             v.time = t;
             s.addVelocity(v);
         },
         [](const SyncedSample &s) { return timeOf(s.velocity); }},
    };
}

TEST(SampleSynchroniser, AuxiliarySamplesJoinWithinTheWindowAndLaterOnesWait) {
    for (const AuxiliaryStream &stream : auxiliaryStreams()) {
        SCOPED_TRACE(stream.name);
        Recorder recorder;
        odometry::ControlSettings settings = callerThread();
        // Without camera frames an IMU sample needs no frame set to be released, only a later IMU
        // sample.
        settings.useCameraFrames = false;
        auto sync = SampleSync::build(settings, recorder.callback());
        stream.add(*sync, 5.0);
        stream.add(*sync, 7.0); // still in the future when 5.0 matches
        // Steps of 0.5 are exact in binary, so the times can be compared for equality below. The
        // loop ends with 7.5, which releases 7.0.
        for (double t = 4.5; t < 8.0; t += 0.5) sync->addImu(imuAt(t));

        std::vector<std::pair<double, double>> joins;
        for (const Received &r : recorder.received)
            if (auto joined = stream.joinedTime(r.sample)) joins.emplace_back(r.time, *joined);
        // The sample at 4.5 must not take the value from 5.0, which lies in its future, and
        // neither value may join twice.
        EXPECT_EQ(joins, (std::vector<std::pair<double, double>>{{5.0, 5.0}, {7.0, 7.0}}));
    }
}

TEST(SampleSynchroniser, AuxiliarySampleOlderThanTheWindowNeverJoins) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.useCameraFrames = false;
    auto sync = SampleSync::build(settings, recorder.callback());
    // Already 2 s old when the first IMU sample arrives at 3.0, which is outside the window.
    sync->addAltitude(1.0, 1.0f);
    for (double t = 3.0; t < 4.0; t += 0.25) sync->addImu(imuAt(t));
    for (const Received &r : recorder.received) EXPECT_FALSE(r.sample.altitude.has_value());
}

TEST(SampleSynchroniser, AuxiliaryQueuesDropTheOldestWithRateLimitedWarnings) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.sampleQueueSize = 3;
    settings.poseSampleQueueSize = 3;
    settings.triggerQueueSize = 3;
    auto sync = SampleSync::build(settings, recorder.callback());
    testing::internal::CaptureStderr();
    // No IMU sample is added, so nothing empties the queues: seven inputs into three places drop
    // four. Each of the three queues has its own size setting.
    for (int i = 0; i < 7; ++i) {
        sync->addAltitude(i, 0.0f);
        sync->addTrigger(i, i);
        slam::PoseSampleMaybeWgs pose;
        pose.time = i;
        sync->addPoseSample(pose);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Four drops each, reported at drops 1 and 4.
    EXPECT_EQ(countLines(log, "Orvanta WARN: dropping altitudeSamples\n"), 2);
    EXPECT_EQ(countLines(log, "Orvanta WARN: dropping triggers\n"), 2);
    EXPECT_EQ(countLines(log, "Orvanta WARN: dropping poseSamples\n"), 2);
}

TEST(SampleSynchroniser, MagnetometerTakesTheNearestSampleAndReportsLag) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.useCameraFrames = false;
    auto sync = SampleSync::build(settings, recorder.callback());
    // The field is not part of the magnetometer input; it is given separately and must turn up as
    // worldField in the joined sample.
    sync->addWorldMagneticField(0.0, Eigen::Vector3d(1, 2, 3));
    sync->addMagnetometer(0.5, Eigen::Vector3d::Zero()); // lags more than the window
    for (double t : {8.9, 9.0, 9.04}) sync->addMagnetometer(t, Eigen::Vector3d::Zero());
    testing::internal::CaptureStderr();
    // 9.0 has an exact match. For 9.1 the nearest is 9.04, 0.06 away, against 0.1 for 9.0. The
    // sample at 9.2 only releases 9.1.
    for (double t : {9.0, 9.1, 9.2}) sync->addImu(imuAt(t));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(recorder.received.size(), 2u);
    ASSERT_TRUE(recorder.received[0].sample.magnetometer.has_value());
    EXPECT_EQ(recorder.received[0].sample.magnetometer->time, 9.0);
    EXPECT_EQ(recorder.received[0].sample.magnetometer->worldField, Eigen::Vector3d(1, 2, 3));
    ASSERT_TRUE(recorder.received[1].sample.magnetometer.has_value());
    EXPECT_EQ(recorder.received[1].sample.magnetometer->time, 9.04);
    EXPECT_EQ(log, "Orvanta WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging over 1.20s "
                   "behind IMU.\n");
}

TEST(SampleSynchroniser, LidarJoinsOnlyWithAFrameSetAndOldSamplesAreDiscarded) {
    Recorder recorder;
    auto sync = SampleSync::build(callerThread(), recorder.callback());
    // Against the set at 5.0, the first is 4 s old and is discarded with a warning, the second is
    // half a second old and joins, and the third lies ahead.
    for (double t : {1.0, 4.5, 6.0}) {
        auto lidar = std::make_shared<util::LidarSample>();
        lidar->time = t;
        sync->addLidar(lidar);
    }
    sync->addFrame(frameSetAt(5.0, 0));
    testing::internal::CaptureStderr();
    // 4.9 and 4.95 leave without a set although the lidar sample at 4.5 is already due; it has to
    // wait for 5.0, which the set joins and 5.05 releases.
    for (double t : {4.9, 4.95, 5.0, 5.05}) sync->addImu(imuAt(t));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Orvanta WARN: discarding lidar sample at 1.000000\n");
    ASSERT_EQ(recorder.received.size(), 3u);
    EXPECT_TRUE(recorder.received[0].sample.lidar.empty()) << "no frame set at 4.9";
    EXPECT_TRUE(recorder.received[1].sample.lidar.empty()) << "no frame set at 4.95";
    ASSERT_EQ(recorder.received[2].frameNumber, 0);
    ASSERT_EQ(recorder.received[2].sample.lidar.size(), 1u);
    EXPECT_EQ(recorder.received[2].sample.lidar[0]->time, 4.5) << "6.0 is later and stays queued";
}

TEST(SampleSynchroniser, GlobalPosesWithinTheWindowTravelAndOlderOnesAreDropped) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    settings.useCameraFrames = false;
    auto sync = SampleSync::build(settings, recorder.callback());
    for (double t : {1.0, 2.5, 3.05}) {
        slam::PoseSampleMaybeWgs pose;
        pose.time = t;
        sync->addPoseSample(pose);
    }
    // At 3.0 the pose from 1.0 is too old and is dropped, 2.5 joins, and 3.05 is still ahead, so
    // it waits for 3.1. No pose is delivered twice.
    for (double t : {3.0, 3.1, 3.2}) sync->addImu(imuAt(t));
    ASSERT_EQ(recorder.received.size(), 2u);
    EXPECT_EQ(recorder.received[0].poseTimes, std::vector<double>{2.5});
    EXPECT_EQ(recorder.received[1].poseTimes, std::vector<double>{3.05});
}

TEST(SampleSynchroniser, TriggersWaitUntilTheConsumerHasStarted) {
    Recorder recorder;
    recorder.answer = false;
    odometry::ControlSettings settings = callerThread();
    settings.useCameraFrames = false;
    auto sync = SampleSync::build(settings, recorder.callback());
    sync->addTrigger(0.5, 1); // too old once the consumer starts
    sync->addTrigger(1.75, 2); // within the window of the first samples after the start
    for (double t : {1.0, 2.0}) sync->addImu(imuAt(t));
    // The sample at 2.0 is still queued here and is released by 2.5. Its callback is the first to
    // answer true, but its triggers were settled before that answer, so they flow only from 2.5
    // on.
    recorder.answer = true;
    for (double t : {2.5, 3.0, 3.5}) sync->addImu(imuAt(t));
    std::vector<std::pair<double, std::vector<int>>> seen;
    for (const Received &r : recorder.received) seen.emplace_back(r.time, r.triggerTags);
    // 1.0 and 2.0 ran before the start; the trigger at 1.75 joins the next one.
    EXPECT_EQ(seen, (std::vector<std::pair<double, std::vector<int>>>{{1.0, {}}, {2.0, {}}, {2.5, {2}}, {3.0, {}}}));
}

TEST(SampleSynchroniser, ProcessorRunsOnceOnTheProcessingThread) {
    for (bool workerThread : {false, true}) {
        Recorder recorder;
        odometry::ControlSettings settings;
        settings.vioThread = workerThread;
        auto sync = SampleSync::build(settings, recorder.callback());
        std::atomic<int> runs{0};
        std::thread::id ranOn;
        sync->setProcessor(
            [&] {
                // Written before the atomic counter, so a thread that reads a count of 1 also sees
                // the id.
                ranOn = std::this_thread::get_id();
                ++runs;
            },
            true);
        // Checked right after setProcessor() returns, so the call has to wait for the run even
        // when the worker does it.
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(ranOn == std::this_thread::get_id(), !workerThread);
    }
}

TEST(SampleSynchroniser, FailureOnTheWorkerIsPrintedAndThrownByLaterInputs) {
    odometry::ControlSettings settings;
    settings.useCameraFrames = false;
    // The return type must be written out: a body that only throws would be deduced as void, while
    // the callback has to yield a bool.
    auto sync = SampleSync::build(settings, [](SyncedSample &, const auto &, const auto &) -> bool {
        throw std::runtime_error("Orvanta error: back end broke");
    });
    testing::internal::CaptureStderr();
    std::string error = "<no exception>";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The worker fails at some later moment, so inputs are repeated until one of them throws. The
    // deadline keeps the test from hanging if none does.
    for (int i = 0; error == "<no exception>" && std::chrono::steady_clock::now() < deadline; ++i) {
        error = errorOf([&] { sync->addImu(imuAt(0.01 * i)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The message is wrapped for the caller with its own prefix removed, so the prefix does not
    // appear twice; the log holds the original cause once.
    EXPECT_EQ(error, "Orvanta error: Odometry stopped after an error: back end broke");
    EXPECT_EQ(log, "Orvanta ERROR: back end broke\n");
    // The failure is permanent: other kinds of input throw the very same text.
    EXPECT_EQ(errorOf([&] { sync->addFrame(frameSetAt(1.0, 0)); }), error);
    EXPECT_EQ(errorOf([&] { sync->setProcessor([] {}, true); }), error);
}

TEST(SampleSynchroniser, FailureOnTheCallersThreadReachesTheCaller) {
    odometry::ControlSettings settings = callerThread();
    settings.useCameraFrames = false;
    auto sync = SampleSync::build(settings, [](SyncedSample &, const auto &, const auto &) -> bool {
        throw std::runtime_error("Orvanta error: back end broke");
    });
    // The first sample is only queued. The second one releases it, so the callback throws inside
    // that call, and the message arrives unwrapped, unlike with the worker.
    sync->addImu(imuAt(0.0));
    EXPECT_EQ(errorOf([&] { sync->addImu(imuAt(0.1)); }), "Orvanta error: back end broke");
}

TEST(SampleSynchroniser, BlockingReplayWithoutWorkerNeverBlocks) {
    Recorder recorder;
    odometry::ControlSettings settings = callerThread();
    // With no worker, nobody else could empty the queue while the caller waits, so blocking would
    // never end. Frames are dropped instead, and reaching the end of the loop is part of the test.
    settings.blockingReplay = true;
    auto sync = SampleSync::build(settings, recorder.callback());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) sync->addFrame(frameSetAt(1.0 + i, i));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(countLines(log, "Dropping"), 0);
}

TEST(SampleSynchroniser, BlockingReplayWaitsForTheWorkerInsteadOfDropping) {
    // Counted by callbacks on the worker and read here, hence atomic. Declared before the
    // synchroniser, so it is still alive while the worker runs.
    std::atomic<int> frames{0};
    odometry::ControlSettings settings;
    settings.blockingReplay = true;
    // Far fewer places than the 20 sets added, so without waiting some would have to be dropped.
    settings.frameQueueSize = 2;
    auto sync = SampleSync::build(settings, [&](SyncedSample &sample, const auto &, const auto &) {
        if (sample.frameSet) ++frames;
        return true;
    });
    testing::internal::CaptureStderr();
    // IMU first, so that waiting never dead-locks: the worker can always advance.
    for (int i = 0; i <= 300; ++i) sync->addImu(imuAt(0.01 * i));
    for (int i = 0; i < 20; ++i) sync->addFrame(frameSetAt(0.1 * (i + 1), i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The last sets may still be queued when addFrame() returns, so the count is polled, with a
    // deadline in case the worker stalls.
    while (frames.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames.load(), 20);
    EXPECT_EQ(countLines(log, "Dropping"), 0) << log;
}

} // namespace
