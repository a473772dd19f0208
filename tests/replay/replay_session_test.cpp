// Whole replays of the small synthetic recordings into a session whose
// odometry is a double that answers every frame set with one output.

#include "api/outputs/output_fixture.h"
#include "api/session/builder_data.h"
#include "api/session/session_doubles.h"
#include "orvanta/replay.h"
#include "replay/session/internal_replay.h"
#include "replay/session/replay_builder_data.h"
#include "replay_fixture.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"
#include "util/timing/time_statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using testing::_;

// Repeats one 48 x 32 pinhole camera, so a stereo pair has two identical cameras with no baseline
// between them. The principal point (24, 16) is the image centre. The text must end in "]}": the
// auxiliary video test inserts another key just before that last brace.
std::string calibrationJson(int cameras) {
    const std::string camera = R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
        "focalLengthX": 40, "focalLengthY": 40, "principalPointX": 24, "principalPointY": 16,
        "imageWidth": 48, "imageHeight": 32})";
    std::string json = R"({"cameras": [)";
    for (int i = 0; i < cameras; ++i) json += (i ? "," : "") + camera;
    return json + "]}";
}

// Counts matching lines, not matches: a line that holds the text twice adds one. An empty text is
// found at position 0 of every line, so linesWith(path, "") gives the number of lines. A file that
// cannot be opened gives 0.
int linesWith(const std::string &path, const std::string &text) {
    std::ifstream stream(path);
    int count = 0;
    for (std::string line; std::getline(stream, line);) count += line.find(text) != std::string::npos;
    return count;
}

// What the odometry double saw in one addFrame call. The width comes from the first frame's bitmap
// and is -1 when that frame has no image; the thread is the one that made the call.
struct SeenFrameSet {
    double time;
    std::size_t frames;
    int width;
    std::thread::id thread;
    int number;
};

// A session builder whose session's odometry records every frame set.
struct RecordingSession {
    // The control double gets a pointer to this log. The builder tests take an empty log as proof
    // that no session was built.
    std::vector<std::string> log;
    // Guards frameSets while a replay runs. Several tests lock it in their output callbacks too,
    // for their own containers.
    std::mutex mutex;
    // Written under the mutex, but read by the tests without it, so a test reads it after the run
    // has ended or when the feeding happens on its own thread.
    std::vector<SeenFrameSet> frameSets;
    std::atomic<int> gyroscopeSamples{0};
    // Atomic, like the counters beside it, because the odometry double may use it on a thread
    // other than the test's.
    std::atomic<bool> failOnFrame{false};
    std::atomic<int> outputsPerFrame{1};
    // Must stay declared before builder, which is initialised from it. Both share this object, so
    // the buildControl hook set in the constructor is the one the builder finds.
    std::shared_ptr<api::BuilderData> data = std::make_shared<api::BuilderData>();
    orvanta::Vio::Builder builder{data};

    // Replaces the odometry factory with one that makes a recording double. The lambdas capture
    // this, so the RecordingSession has to outlive the replay built from it; the tests declare it
    // first, and locals are destroyed in reverse order.
    explicit RecordingSession(int cameras) {
        builder.setCalibrationJSON(calibrationJson(cameras));
        data->parts.buildControl = [this](const odometry::Parameters &,
                                          const odometry::Control::OutputCallback &callback,
                                          const odometry::ControlParts &) -> std::unique_ptr<odometry::Control> {
            auto made = std::make_unique<NiceControl>(&log);
            // ON_CALL gives the double behaviour without setting an expectation, so a test in
            // which no sample arrives does not fail here.
            ON_CALL(*made, addGyro(_, _)).WillByDefault([this](double, const Eigen::Vector3d &) {
                ++gyroscopeSamples;
            });
            ON_CALL(*made, addFrame(_)).WillByDefault([this, callback](std::shared_ptr<tracker::FrameSet> set) {
                // Thrown before anything is recorded, so a refused frame leaves no entry in
                // frameSets and makes no output.
                if (failOnFrame) throw std::runtime_error("Orvanta error: odometry refused the frame");
                {
                    // The inner block releases the lock before the output callback is called. That
                    // callback may lead to a test's callback that locks the same mutex, and
                    // locking a std::mutex twice on one thread is not allowed.
                    std::lock_guard<std::mutex> lock(mutex);
                    const auto &bitmap = set->frames.front()->bitmap;
                    frameSets.push_back({set->time, set->frames.size(), bitmap ? bitmap->getWidth() : -1,
                                         std::this_thread::get_id(), set->number});
                }
                // The position's x is the frame time and the rotation is the identity, so each
                // output can be matched to the frame set it came from.
                odometry::Output output = odometryOutput(set->time, Eigen::Vector3d(set->time, 0, 0),
                                                         worldToImu(Eigen::Matrix3d::Identity()));
                // The set's number travels with the output; the tests below see it again as the
                // output's tag.
                output.number = set->number;
                // With outputsPerFrame above 1 the same output goes out repeatedly, with equal
                // time and number. This is how one test floods the session.
                for (int i = 0; i < outputsPerFrame; ++i) callback(output);
            });
            return made;
        };
    }

    // Builds through the public API, then casts to the internal type for the calls that the tests
    // need beyond it, such as progress() and the input and pacing callbacks. Ownership passes from
    // the built pointer to the returned one.
    std::unique_ptr<replay::InternalReplay> replayOf(const std::string &folder) {
        auto built = orvanta::Replay::builder(folder, builder).build();
        return std::unique_ptr<replay::InternalReplay>(dynamic_cast<replay::InternalReplay *>(built.release()));
    }
};

TEST(ReplaySession, AStereoRecordingReachesTheSessionWholeAndInOrder) {
    RecordingSession s(2);
    auto replay = s.replayOf(fixture("png_stereo"));
    // With speed -1 the replay does not wait between samples; CloseDrainsAStartedReplay checks
    // that the wait handed to the pacing callback is then 0.
    replay->setPlaybackSpeed(-1);
    std::vector<double> outputTimes;
    replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output) {
        // Outputs may arrive on another thread than the one that runs the replay, so the vector is
        // filled under the session's mutex.
        std::lock_guard<std::mutex> lock(s.mutex);
        outputTimes.push_back(output->pose.time);
    });
    // getVio() is non-null as long as the session lives and turns null when the input has been
    // used up. Other tests poll it to learn that a run on the replay's own thread has ended.
    ASSERT_NE(replay->getVio(), nullptr);
    EXPECT_FALSE(replay->progress().finished);
    replay->runReplay();
    EXPECT_EQ(replay->getVio(), nullptr) << "the session ends with the input";
    const orvanta::ReplayProgress progress = replay->progress();
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(static_cast<int>(progress.framesFed), linesWith(fixture("png_stereo/data.jsonl"), "\"frames\""));
    // The empty text matches every line, so this compares linesRead with the length of the whole
    // file.
    EXPECT_EQ(static_cast<int>(progress.linesRead), linesWith(fixture("png_stereo/data.jsonl"), ""));
    EXPECT_EQ(progress.linesSkipped, 0u);
    EXPECT_FALSE(replay->replayOneLine()) << "and stays ended";
    EXPECT_NO_THROW(replay->close());

    const std::string data = fixture("png_stereo/data.jsonl");
    ASSERT_EQ(static_cast<int>(s.frameSets.size()), linesWith(data, "\"frames\""));
    for (std::size_t i = 0; i < s.frameSets.size(); ++i) {
        EXPECT_EQ(s.frameSets[i].frames, 2u) << i;
        EXPECT_EQ(s.frameSets[i].width, 48) << i;
        // Strictly greater, so a set that was fed twice would fail as well as one out of order.
        if (i > 0) {
            EXPECT_GT(s.frameSets[i].time, s.frameSets[i - 1].time) << i;
        }
    }
    // Counts lines that mention the gyroscope, which holds as long as each such line carries one
    // sample.
    EXPECT_EQ(s.gyroscopeSamples, linesWith(data, "gyroscope"));
    // Asserted before the loop below, which indexes both vectors with the same i.
    ASSERT_EQ(outputTimes.size(), s.frameSets.size());
    for (std::size_t i = 0; i < outputTimes.size(); ++i) EXPECT_DOUBLE_EQ(outputTimes[i], s.frameSets[i].time);
}

TEST(ReplaySession, MonoFramesCarryTheDecodedSizeOnTheCallersThreadWithoutAQueue) {
    RecordingSession s(1);
    // A queue size of 0 leaves out the worker, so samples are handled on the calling thread. The
    // target width 24 halves the 48 pixel images.
    s.builder.setConfigurationYAML("replayQueueSize: 0\nframeTargetWidths: [24]\n");
    auto replay = s.replayOf(fixture("png"));
    replay->setPlaybackSpeed(-1);
    std::vector<std::thread::id> inputThreads;
    // Notes the thread of every sample, not just of frames, so that the check at the end also
    // covers the gyroscope samples.
    replay->setInputCallback(
        [&](const odometry::InputSample &) { inputThreads.push_back(std::this_thread::get_id()); });
    // Each step processes its sample before it returns.
    std::size_t framesBefore = 0;
    // Single steps make the lack of a queue visible: one call may add at most one frame set, and
    // that set is already in the vector when the call returns. No lock is needed since everything
    // runs on this thread.
    while (replay->replayOneLine()) {
        EXPECT_LE(s.frameSets.size(), framesBefore + 1);
        framesBefore = s.frameSets.size();
    }
    // Without this, an empty recording would pass the loop below without checking anything.
    ASSERT_FALSE(s.frameSets.empty());
    for (const auto &set : s.frameSets) {
        EXPECT_EQ(set.frames, 1u);
        EXPECT_EQ(set.width, 24) << "the scaled image's width, not the data line's 48";
        EXPECT_EQ(set.thread, std::this_thread::get_id());
    }
    for (auto id : inputThreads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(ReplaySession, ExtendedOutputsCarryCopiesOfTheirOwnFrames) {
    RecordingSession s(2);
    auto replay = s.replayOf(fixture("png_stereo"));
    replay->setPlaybackSpeed(-1);
    // Holds the shared frame pointers past the callback, so the images are examined after the
    // replay has closed and must still be valid then.
    struct Seen {
        int tag;
        double time;
        std::vector<std::shared_ptr<const orvanta::Frame>> frames;
    };
    std::vector<Seen> seen;
    replay->setExtendedOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output,
                                          const std::vector<std::shared_ptr<const orvanta::Frame>> &frames) {
        std::lock_guard<std::mutex> lock(s.mutex);
        seen.push_back({output->tag, output->pose.time, frames});
    });
    replay->runReplay();
    // close() comes before the checks because they read the collected outputs without the lock and
    // expect one output for every frame set.
    replay->close();
    ASSERT_EQ(seen.size(), s.frameSets.size());
    // Older sets may have left the history by the time their output is delivered, but the last one
    // has no successor that could push it out.
    EXPECT_EQ(seen.back().frames.size(), 2u) << "the newest set is always kept";
    for (const Seen &output : seen) {
        if (output.tag < 1) {
            EXPECT_TRUE(output.frames.empty()) << "frame number 0 gives no frames";
            continue;
        }
        // Delivery may lag behind processing by more than the kept history.
        if (output.frames.empty()) continue;
        ASSERT_EQ(output.frames.size(), 2u) << output.tag;
        for (int i = 0; i < 2; ++i) {
            const orvanta::Frame &frame = *output.frames[i];
            EXPECT_EQ(frame.index, i);
            EXPECT_EQ(frame.image->getWidth(), 48);
            EXPECT_EQ(frame.image->getHeight(), 32);
            // The frame's camera pose has to belong to this output, which shows that the frames
            // were paired with their own output and not with a newer one.
            EXPECT_DOUBLE_EQ(frame.cameraPose.pose.time, output.time);
        }
        // Copies held by the caller are distinct buffers.
        EXPECT_NE(output.frames[0]->image.get(), output.frames[1]->image.get());
    }
}

// A recording with an auxiliary colour video: its frames lead the extended
// output's frames, posed through the calibration's auxiliary camera.
TEST(ReplaySession, AuxiliaryVideoFramesLeadTheExtendedOutput) {
    // The video has to lie in the recording folder, so the test adds it to a scratch copy and
    // leaves the shared fixture as it is.
    ScratchFolder folder;
    std::filesystem::copy(fixture("png_stereo"), folder.str(), std::filesystem::copy_options::recursive);
    // Ten frames at 10 frames per second make one second of test pattern. Its size of 32 x 24
    // differs from the 48 x 32 of the other cameras, so the size checks can tell the two kinds of
    // image apart.
    const std::string encode = "ffmpeg -loglevel error -nostdin -f lavfi -i testsrc=size=32x24:rate=10 -frames:v 10 "
                               "-c:v mpeg4 -y '" +
                               folder.file("rgb_video.mp4") + "'";
    // Needs an ffmpeg with the mpeg4 encoder on the path; without it the test fails here and not
    // later in the replay.
    ASSERT_EQ(std::system(encode.c_str()), 0);
    RecordingSession s(2);
    std::string calibration = calibrationJson(2);
    // Position size() - 1 is just before the final brace, so the new key becomes a sibling of
    // "cameras". The matrix shifts the auxiliary camera by 0.1 along x and does not rotate it.
    calibration.insert(calibration.size() - 1,
                       R"(, "auxiliary": [{"rgbToPrimary": [[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
        "imageWidth": 32, "imageHeight": 24, "focalLengthX": 30, "focalLengthY": 30,
        "principalPointX": 16, "principalPointY": 12}])");
    // Replaces the calibration set by the RecordingSession constructor, and has to happen before
    // the replay is built.
    s.builder.setCalibrationJSON(calibration);
    auto replay = s.replayOf(folder.str());
    replay->setPlaybackSpeed(-1);
    // Plain integers suffice because the callback changes them under the lock and they are read
    // after close().
    int withAuxiliary = 0, tagged = 0;
    replay->setExtendedOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output,
                                          const std::vector<std::shared_ptr<const orvanta::Frame>> &frames) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (output->tag < 1) {
            EXPECT_TRUE(frames.empty());
            return;
        }
        ++tagged;
        // ASSERT in a lambda returns from the lambda alone: the failure is recorded, but the
        // replay goes on.
        ASSERT_FALSE(frames.empty()) << output->tag;
        const orvanta::Frame &first = *frames.front();
        // The stereo cameras have indices 0 and 1, so the auxiliary camera comes next as 2. An
        // output without it is not failed here but shows up as a difference between the two
        // counters at the end.
        if (first.index != 2) return;
        ++withAuxiliary;
        EXPECT_EQ(first.image->getWidth(), 32);
        EXPECT_EQ(first.image->getHeight(), 24);
        ASSERT_TRUE(first.cameraPose.camera);
        // The double's rotation and the camera's imuToCamera are both the identity, so the 0.1
        // shift of the calibration must appear unchanged as the difference in x between the two
        // positions.
        const orvanta::Pose primary = output->getCameraPose(0).pose;
        EXPECT_DOUBLE_EQ(first.cameraPose.pose.time, output->pose.time);
        EXPECT_NEAR(first.cameraPose.pose.position.x - primary.position.x, 0.1, 1e-9);
    });
    replay->runReplay();
    EXPECT_NO_THROW(replay->close());
    // Keeps the comparison below from passing as 0 == 0.
    EXPECT_GT(tagged, 0);
    EXPECT_EQ(withAuxiliary, tagged);
}

TEST(ReplaySession, RunTimeEffectsToggle) {
    RecordingSession s(2);
    auto replay = s.replayOf(fixture("png_stereo"));
    // The call itself changes the state: asking twice for camera 0 gives true and then false.
    // Camera 1 has a state of its own and starts again with true, while index 7, which no camera
    // has, gives false.
    EXPECT_TRUE(replay->getInputFilter(0));
    EXPECT_FALSE(replay->getInputFilter(0));
    EXPECT_TRUE(replay->getInputFilter(1));
    EXPECT_FALSE(replay->getInputFilter(7));
    // Occluded frames still reach the session.
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    // Camera 1's effect is still switched on during this run, and the number of frame sets must
    // not change because of it.
    EXPECT_EQ(static_cast<int>(s.frameSets.size()), linesWith(fixture("png_stereo/data.jsonl"), "\"frames\""));
}

TEST(ReplaySession, CloseDrainsAStartedReplay) {
    RecordingSession s(2);
    auto replay = s.replayOf(fixture("png_stereo"));
    replay->setPlaybackSpeed(-1);
    // Atomic because the pacing callback runs while the test thread goes on.
    std::atomic<int> paced{0};
    replay->setPacingCallback([&](const odometry::InputSample &, double wait) {
        EXPECT_EQ(wait, 0.0);
        ++paced;
    });
    replay->startReplay();
    // Captures after the first start, so the captured text belongs to the second one, which warns
    // and leaves the running thread alone instead of throwing.
    testing::internal::CaptureStderr();
    replay->startReplay();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Orvanta WARN: Replay thread already exists!"));
    // Let the thread finish the recording on its own, then close.
    for (int i = 0; i < 5000 && replay->getVio(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    replay->close();
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_EQ(static_cast<int>(s.frameSets.size()), linesWith(fixture("png_stereo/data.jsonl"), "\"frames\""));
    // More pacing calls than frame sets means that samples without frames are paced too.
    EXPECT_GT(paced, static_cast<int>(s.frameSets.size()));
    for (const auto &set : s.frameSets) EXPECT_NE(set.thread, std::this_thread::get_id()) << "fed on the worker";
}

// Holds the queue's worker in the input callback until released, so that the
// thread that pulls samples stays inside the replay.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set, so samples that arrive after the release pass without stopping.
    bool open = false;
    // Counts arrivals and is not lowered again, so a waiter that looks late still learns that a
    // thread has reached the gate.
    int waiting = 0;

    // Announces the arrival before blocking. The wait gives up the mutex, which lets the other
    // methods in, and its predicate covers both spurious wake-ups and a gate that was opened
    // earlier.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        // Both kinds of waiter share one condition variable, so notify_one could wake a thread
        // whose condition is still false and leave the right one asleep.
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void awaitSomeoneWaiting() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return waiting > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A replay reads one input chain: while one thread runs it, the others are
// refused and the run goes on unharmed (every frame fed once, in order).
TEST(ReplaySession, OneThreadAtATimeRunsAReplay) {
    const std::string OWN_THREAD = "Orvanta error: The replay is already running on its own thread (startReplay()); "
                                   "a replay runs on one thread at a time.";
    const std::string CALLER = "Orvanta error: The replay is already running on another thread (runReplay() or "
                               "replayOneLine()); a replay runs on one thread at a time.";
    // The refusal names the way the running call was started, so both ways are tried, each with a
    // fresh session, replay and gate.
    for (const bool startFirst : {true, false}) {
        SCOPED_TRACE(startFirst ? "startReplay, then the others" : "runReplay, then the others");
        RecordingSession s(2);
        auto replay = s.replayOf(fixture("png_stereo"));
        replay->setPlaybackSpeed(-1);
        Gate gate;
        // Blocks the first sample, which keeps the run in progress for as long as the test needs.
        // The gate is declared after the replay, so the run must have ended before this scope is
        // left.
        replay->setInputCallback([&](const odometry::InputSample &) { gate.pass(); });
        std::thread caller;
        if (startFirst) {
            replay->startReplay();
        } else {
            caller = std::thread([&] { replay->runReplay(); });
        }
        // Without this wait one of the calls below could come first and become the running one
        // itself.
        gate.awaitSomeoneWaiting();
        const std::string refusal = startFirst ? OWN_THREAD : CALLER;
        EXPECT_EQ(errorOf([&] { replay->runReplay(); }), refusal);
        EXPECT_EQ(errorOf([&] { replay->replayOneLine(); }), refusal);
        // In the other case a second startReplay() does not throw but warns, which
        // CloseDrainsAStartedReplay covers.
        if (!startFirst) {
            EXPECT_EQ(errorOf([&] { replay->startReplay(); }), CALLER);
        }
        // Must come before the join: the calling thread cannot finish while the gate holds its
        // samples.
        gate.release();
        // Joinable in the runReplay case alone. A std::thread that is still joinable when
        // destroyed would terminate the program.
        if (caller.joinable()) caller.join();
        // close() would cut the run short: let the own thread end by itself.
        for (int i = 0; i < 5000 && replay->getVio(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_NO_THROW(replay->close());
        EXPECT_EQ(replay->getVio(), nullptr);
        const std::string data = fixture("png_stereo/data.jsonl");
        ASSERT_EQ(static_cast<int>(s.frameSets.size()), linesWith(data, "\"frames\""));
        // Strictly rising times also show that the refused calls did not feed a frame a second
        // time.
        for (std::size_t i = 1; i < s.frameSets.size(); ++i) EXPECT_GT(s.frameSets[i].time, s.frameSets[i - 1].time);
        // Once the run has ended, the calls answer as at the end of input.
        EXPECT_FALSE(replay->replayOneLine());
        EXPECT_NO_THROW(replay->runReplay());
    }
}

TEST(ReplaySession, AFailureWhileReplayingIsReportedByCloseNotFatal) {
    RecordingSession s(2);
    s.failOnFrame = true;
    auto replay = s.replayOf(fixture("png_stereo"));
    replay->setPlaybackSpeed(-1);
    replay->startReplay();
    // The session also ends when the run fails, so the same poll serves here.
    for (int i = 0; i < 5000 && replay->getVio(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The exception was thrown away from the test's thread; the replay holds it until close() and
    // rethrows it there with its message unchanged.
    EXPECT_EQ(errorOf([&] { replay->close(); }), "Orvanta error: odometry refused the frame");
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_EQ(errorOf([&] { replay->close(); }), "<no exception>") << "reported once";
}

// Outputs the session had to drop because the caller kept every output
// object are lost data: the replay reports them as its failure.
TEST(ReplaySession, OutputsDroppedForWantOfOutputObjectsFailTheReplay) {
    RecordingSession s(2);
    // Sixty outputs for each frame use up the output objects even with a short recording.
    s.outputsPerFrame = 60;
    auto replay = s.replayOf(fixture("png_stereo"));
    replay->setPlaybackSpeed(-1);
    // Keeping every pointer stops the output objects from being reused, which is what makes the
    // session run out.
    std::vector<std::shared_ptr<const orvanta::VioOutput>> kept;
    replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output) { kept.push_back(output); });
    testing::internal::CaptureStderr();
    replay->runReplay();
    // The call is needed to end the capture; its text is not examined.
    testing::internal::GetCapturedStderr();
    // The expected loss is computed and not written down: if 10 frames made 600 outputs and 200
    // were kept, the message would have to name 400.
    const std::size_t made = 60 * static_cast<std::size_t>(linesWith(fixture("png_stereo/data.jsonl"), "\"frames\""));
    // Also keeps the unsigned subtraction below from wrapping around.
    ASSERT_GT(made, kept.size()) << "the fixture must make more outputs than the pool holds";
    EXPECT_EQ(errorOf([&] { replay->close(); }),
              "Orvanta error: " + std::to_string(made - kept.size()) +
                  " outputs were dropped because the session ran out of output objects (outputs kept by the caller, "
                  "or delivered more slowly than they were made).");
}

// Frames that need images in a folder without any frame source.
std::string noFrameSource(const std::string &folder) {
    return "Orvanta error: Unknown data/video combination: the frames lines need images, but `" + folder +
           "` has no data.<ts|mov|avi|mp4|mkv|bin> or frames1/00000000.png.";
}

// A callback that throws is reported once per output with one prefix, and
// the other outputs still come.
TEST(ReplaySession, AThrowingOutputCallbackIsReportedWithOnePrefix) {
    RecordingSession s(2);
    auto replay = s.replayOf(fixture("png_stereo"));
    replay->setPlaybackSpeed(-1);
    std::atomic<int> outputs{0};
    replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput>) {
        // The counter goes up before the throw, so the failing call is included when the total is
        // compared with the number of frames.
        if (++outputs == 2) throw std::runtime_error("Orvanta error: the caller's callback failed");
    });
    testing::internal::CaptureStderr();
    replay->runReplay();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NO_THROW(replay->close());
    EXPECT_EQ(outputs, linesWith(fixture("png_stereo/data.jsonl"), "\"frames\""));
    // The exception's own "Orvanta error: " prefix is replaced by the log's "Orvanta ERROR: " and
    // not put after it. The next check is case-sensitive, so it finds a leftover of the first form
    // alone.
    EXPECT_THAT(errors, testing::HasSubstr("Orvanta ERROR: the caller's callback failed\n"));
    EXPECT_THAT(errors, testing::Not(testing::HasSubstr("Orvanta error:")));
}

TEST(ReplaySession, FramesWithoutVideoAreFeaturesOnlyUnlessTheyHaveAColourFormat) {
    // The two recordings differ in nothing but the colour format. With "none" a frame needs no
    // image; with "gray" it promises one that the folder cannot supply.
    for (const std::string format : {"none", "gray"}) {
        ScratchFolder folder;
        std::string lines;
        for (int i = 0; i < 3; ++i) {
            // std::to_string writes six decimals, so the times are 0.000000, 0.100000 and
            // 0.200000.
            const std::string time = std::to_string(0.1 * i);
            lines += R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":)" + time + "}\n";
            lines += R"({"frames":[{"cameraInd":0,"colorFormat":")" + format + R"(","height":32,"number":)" +
                     std::to_string(i) + R"(,"width":48,"features":[{"id":1,"point":[2,3]}]}],"number":)" +
                     std::to_string(i) + R"(,"time":)" + time + "}\n";
        }
        folder.write("data.jsonl", lines);
        RecordingSession s(1);
        auto replay = s.replayOf(folder.str());
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        if (format == "none") {
            EXPECT_NO_THROW(replay->close());
            ASSERT_EQ(s.frameSets.size(), 3u);
            EXPECT_EQ(s.frameSets[0].width, -1) << "no image";
        } else {
            // runReplay() above returned normally: the failure waits for close(), as it does for a
            // replay on its own thread.
            EXPECT_EQ(errorOf([&] { replay->close(); }), noFrameSource(folder.str()));
            EXPECT_TRUE(s.frameSets.empty());
        }
    }
}

// Three grey frames with recorded features and no video, a gyroscope sample
// before each.
std::string featureFramesWithoutVideo() {
    std::string lines;
    for (int i = 0; i < 3; ++i) {
        const std::string time = std::to_string(0.1 * i);
        lines += R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":)" + time + "}\n";
        lines += R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":32,"number":)" + std::to_string(i) +
                 R"(,"width":48,"features":[{"id":1,"point":[2,3]}]}],"number":)" + std::to_string(i) + R"(,"time":)" +
                 time + "}\n";
    }
    return lines;
}

TEST(ReplaySession, InputSwitchesShapeWhatReachesTheSession) {
    struct Case {
        const char *yaml;
        std::vector<double> frameTimes; // empty: the frames are refused
        int gyroscopeSamples;
    };
    // Without a switch the first gyroscope sample gets through, then the first frame is refused,
    // hence one sample and no frames. An imuStride of 2 leaves two of the three samples and does
    // not touch the frames. A repeat count of 2 shifts the second pass to start 0.0001 after the
    // last time: 0.2 + 0.0001 = 0.2001, then 0.3001 and 0.4001, with 2 x 3 = 6 samples.
    const std::vector<Case> cases = {
        {"", {}, 1},
        {"replayPreTrackedFeatures: true", {0.0, 0.1, 0.2}, 3},
        {"replayFeedFrameSets: true", {0.0, 0.1, 0.2}, 3},
        {"replayPreTrackedFeatures: true\nimuStride: 2", {0.0, 0.1, 0.2}, 2},
        {"replayPreTrackedFeatures: true\nreplayRepeatCount: 2", {0.0, 0.1, 0.2, 0.2001, 0.3001, 0.4001}, 6},
        {"replayPreTrackedFeatures: true\nreplayCpuAffinity: \"0\"", {0.0, 0.1, 0.2}, 3},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        folder.write("data.jsonl", featureFramesWithoutVideo());
        RecordingSession s(1);
        s.builder.setConfigurationYAML(c.yaml);
        auto replay = s.replayOf(folder.str());
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        if (c.frameTimes.empty()) {
            EXPECT_EQ(errorOf([&] { replay->close(); }), noFrameSource(folder.str())) << c.yaml;
        } else {
            EXPECT_NO_THROW(replay->close()) << c.yaml;
        }
        // Stops the case before the loop indexes a vector that is too short; for the refused case
        // it demands that no set arrived.
        ASSERT_EQ(s.frameSets.size(), c.frameTimes.size()) << c.yaml;
        for (std::size_t i = 0; i < c.frameTimes.size(); ++i) {
            // The times are compared with a tolerance because those of the repeated pass are the
            // result of floating-point additions.
            EXPECT_NEAR(s.frameSets[i].time, c.frameTimes[i], 1e-9) << c.yaml << " #" << i;
            EXPECT_EQ(s.frameSets[i].width, -1) << "no image";
        }
        EXPECT_EQ(s.gyroscopeSamples, c.gyroscopeSamples) << c.yaml;
    }
}

TEST(ReplaySession, WithTimingFramesAreCountedAndTheirOutputsMeasured) {
    for (const bool timing : {false, true}) {
        ScratchFolder folder;
        folder.write("data.jsonl", featureFramesWithoutVideo());
        RecordingSession s(1);
        s.builder.setConfigurationYAML(std::string("replayPreTrackedFeatures: true\ntimingStats: ") +
                                       (timing ? "true" : "false"));
        auto replay = s.replayOf(folder.str());
        replay->setPlaybackSpeed(-1);
        std::atomic<int> outputs{0};
        replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput>) { ++outputs; });
        replay->runReplay();
        replay->close();
        ASSERT_EQ(s.frameSets.size(), 3u);
        // With timing on, the sets are numbered by counting from 1, which gives 1, 2, 3. With it
        // off they keep the recording's own 0, 1, 2.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(s.frameSets[i].number, timing ? i + 1 : i) << "recorded numbers";
        EXPECT_EQ(outputs, 3);
        const util::TimeStatistics *latency = replay->getLatencyStatistics();
        // The statistics exist just when timing is on. The assertion also protects the dereference
        // below.
        ASSERT_EQ(latency != nullptr, timing);
        if (timing) {
            EXPECT_EQ(latency->total("frame->output latency").count, 3);
        }
        // The statistics are cleared through a free function and not through the replay, so counts
        // left here could reach later tests.
        util::clearTimeStatistics();
    }
}

TEST(ReplaySession, ImageAndFeatureStagesJoinTheChainWhenSwitchedOn) {
    struct Case {
        const char *yaml;
        const char *closeError; // "" when the replay ends cleanly
        // Applied to every frame of a sample as the input callback sees it, which is how the
        // effect of a stage becomes visible.
        std::function<bool(const odometry::InputSample::Frame &)> frameCheck;
    };
    // Frames store the colour format as a 32-bit integer, so the enum value is converted once for
    // the comparison.
    const std::int32_t GRAY = static_cast<std::int32_t>(orvanta::ColorFormat::GRAY);
    const std::vector<Case> cases = {
        // The recording's 48 x 32 images are too small for ORB key points;
        // the stage must still pass every frame on.
        {"replayOrbFeatures: true", "", [](const auto &f) { return f.orbFeatures.empty(); }},
        {"matchIntensitiesWeight: 0.5\nmatchStereoIntensities: true", "",
         [GRAY](const auto &f) { return f.colorFormat == GRAY; }},
        // The recording has no stored FREAK features: nothing to attach.
        {"replayFreakFiles: true", "", [](const auto &f) { return f.freakFeatures.empty(); }},
        {"replayFreakCache: true", "Orvanta error: Built without FREAK detector support.",
         [](const auto &) { return true; }},
    };
    for (const Case &c : cases) {
        RecordingSession s(2);
        s.builder.setConfigurationYAML(c.yaml);
        auto replay = s.replayOf(fixture("png_stereo"));
        replay->setPlaybackSpeed(-1);
        int frameSamples = 0, passing = 0;
        replay->setInputCallback([&](const odometry::InputSample &sample) {
            // Gyroscope and other samples without frames also come through this callback.
            if (!sample.frames) return;
            ++frameSamples;
            bool all = true;
            // A sample counts as passing when both of its cameras pass, and then adds 1 to the
            // total.
            for (const auto &frame : *sample.frames) all = all && c.frameCheck(frame);
            passing += all;
        });
        replay->runReplay();
        // Looks at the first character, which is the terminating zero for "". After an expected
        // failure the frame counts below say nothing, so the case ends there.
        if (*c.closeError) {
            EXPECT_EQ(errorOf([&] { replay->close(); }), c.closeError) << c.yaml;
            continue;
        }
        EXPECT_NO_THROW(replay->close()) << c.yaml;
        EXPECT_EQ(frameSamples, linesWith(fixture("png_stereo/data.jsonl"), "\"frames\"")) << c.yaml;
        EXPECT_EQ(passing, frameSamples) << c.yaml;
        EXPECT_EQ(static_cast<int>(s.frameSets.size()), frameSamples) << c.yaml;
    }
}

TEST(ReplayBuilder, AnUnusableCpuListIsRefused) {
    ScratchFolder folder;
    folder.write("data.jsonl", featureFramesWithoutVideo());
    RecordingSession s(1);
    s.builder.setConfigurationYAML("replayCpuAffinity: \"-1\"");
    // The list is checked while the replay is built, before a thread could be started with it. The
    // valid list "0" is among the cases of InputSwitchesShapeWhatReachesTheSession.
    EXPECT_EQ(errorOf([&] { s.replayOf(folder.str()); }), "Orvanta error: CPU index -1 out of range in CPU list `-1`.");
}

TEST(ReplayBuilder, RefusalsCarryTheirMessages) {
    ScratchFolder folder;
    // An empty data.jsonl is enough for the folder to count as a recording, so each case fails for
    // its own reason and not for a missing file.
    folder.write("data.jsonl", "");
    struct Case {
        const char *what;
        // Gets both builders because some refusals come from the session's settings and others
        // from the replay's.
        std::function<void(RecordingSession &, orvanta::Replay::Builder &)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no calibration", [](RecordingSession &s, orvanta::Replay::Builder &) { s.builder.setCalibrationJSON(""); },
         "Orvanta error: No calibration found. Place `calibration.json` in the data folder."},
        {"calibration not JSON",
         [](RecordingSession &s, orvanta::Replay::Builder &) { s.builder.setCalibrationJSON("{nope"); },
         "Orvanta error: The calibration is not valid JSON."},
        {"OpenVX",
         [](RecordingSession &, orvanta::Replay::Builder &b) {
             // The arguments are set through the builder's internal data; the reference returned
             // by replayBuilderData() changes the state that build() will read.
             replay::replayBuilderData(b).arguments = {"replay", "-openvx=true"};
         },
         "Orvanta error: Compiled without OpenVX support."},
        {"configuration with its colon forgotten",
         [](RecordingSession &s, orvanta::Replay::Builder &) { s.builder.setConfigurationYAML("useStereo false\n"); },
         "Orvanta error: configuration YAML: the YAML configuration must be a mapping of keys to values, got the "
         "text `useStereo false`"},
    };
    for (const Case &c : cases) {
        RecordingSession s(1);
        // Made before prepare changes the session builder, so the case also depends on the replay
        // builder seeing changes made after it was created.
        auto builder = orvanta::Replay::builder(folder.str(), s.builder);
        c.prepare(s, builder);
        EXPECT_EQ(errorOf([&] { builder.build(); }), c.message) << c.what;
    }
    RecordingSession s(1);
    EXPECT_EQ(errorOf([&] { orvanta::Replay::builder("", s.builder).build(); }), "Orvanta error: no dataFolder");
    EXPECT_TRUE(s.log.empty()) << "no session was built";
    // A builder without any state refuses a setter with an exception instead of dereferencing
    // null.
    EXPECT_EQ(errorOf([&] { orvanta::Replay::Builder(nullptr).setFfmpeg(false); }), "Orvanta error: x:1121");
}

// What cannot be a recording, and configuration that cannot be read, is
// named in the error.
TEST(ReplayBuilder, SetUpFailuresNameWhatIsWrong) {
    ScratchFolder folder;
    // The folders go wrong at different stages: "recording" is complete, "broken" has YAML with an
    // unclosed list, "unknownKey" has valid YAML with a key that does not exist, and "unrelated"
    // lacks data.jsonl.
    folder.write("recording/data.jsonl", "");
    folder.write("broken/data.jsonl", "");
    folder.write("broken/vio_config.yaml", "useStereo: [1\n");
    folder.write("unknownKey/data.jsonl", "");
    folder.write("unknownKey/vio_config.yaml", "noSuchKey: 3\n");
    folder.write("unrelated/notes.txt", "hello");
    struct Case {
        std::string folder;
        std::string yaml;
        std::string message;
    };
    // An error in a configuration file is reported with the file's path, while the same unknown
    // key given through the builder is reported as "configuration YAML".
    const std::vector<Case> cases = {
        {folder.file("nowhere"), "",
         "Orvanta error: The recording folder `" + folder.file("nowhere") + "` does not exist."},
        {folder.file("recording/data.jsonl"), "",
         "Orvanta error: The recording `" + folder.file("recording/data.jsonl") + "` is a file, not a folder."},
        {folder.file("unrelated"), "",
         "Orvanta error: `" + folder.file("unrelated") + "` is not a recording folder: it has no data.jsonl."},
        {folder.file("broken"), "",
         "Orvanta error: " + folder.file("broken/vio_config.yaml") +
             ": invalid YAML configuration: end of sequence flow not found"},
        {folder.file("unknownKey"), "",
         "Orvanta error: " + folder.file("unknownKey/vio_config.yaml") + ": invalid parameter(s): noSuchKey"},
        {folder.file("recording"), "noSuchKey: 3",
         "Orvanta error: configuration YAML: invalid parameter(s): noSuchKey"},
    };
    for (const Case &c : cases) {
        RecordingSession s(1);
        s.builder.setConfigurationYAML(c.yaml);
        EXPECT_EQ(errorOf([&] { orvanta::Replay::builder(c.folder, s.builder).build(); }), c.message) << c.folder;
        // Every one of these errors must come before the odometry is created.
        EXPECT_TRUE(s.log.empty()) << "no session was built";
    }
}

TEST(ReplayBuilder, CopiesShareOneState) {
    RecordingSession s(1);
    // The folder need not exist here, since its path is checked by build() and this test does not
    // call it.
    auto first = orvanta::Replay::builder("somewhere", s.builder);
    auto second = first;
    second.setStartTime(0.0).setFfmpeg(false);
    // Read through the first builder although the setters were called on the second, which shows
    // that a copy shares the state and does not duplicate it.
    const auto &data = replay::replayBuilderData(first);
    // A separate flag is needed because 0.0 is a valid start time and could not be told from one
    // that was not set.
    EXPECT_TRUE(data.hasStartTime);
    EXPECT_EQ(data.startTime, 0.0);
    EXPECT_FALSE(data.ffmpeg);
    EXPECT_FALSE(data.hasStopTime);
}

} // namespace
