// A recording that meets a full disk or an encoder that dies: the failure is
// reported once, the recording stops with whole lines and closed files, the
// record calls go on without effect, and what was written replays.

#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "recording_test_helpers.h"
#include "support/scratch_folder.h"
#include "tracker/records/freak_descriptor_feature.h"
#include "util/io/file_util.h"
#include "util/io/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

using orvanta::ColorFormat;

// At one byte per pixel a raw grey frame takes 160 x 120 = 19200 bytes, the unit that data.bin is
// checked against. The size must also agree with CALIBRATION below, or the recordings could not be
// replayed with it.
constexpr int FRAME_WIDTH = 160;
constexpr int FRAME_HEIGHT = 120;

// A pinhole camera with its principal point in the middle of the image and an identity
// IMU-to-camera transform. The tests that replay a recording need it in the folder.
const std::string CALIBRATION = R"({"cameras": [{"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
    "model": "pinhole", "focalLengthX": 140, "focalLengthY": 140, "principalPointX": 80, "principalPointY": 60,
    "imageWidth": 160, "imageHeight": 120}]})";

// A tmpfs of the given size on a folder of its own. Mounting needs root.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string &folder, std::size_t bytes) : folder(folder) {
        // The folder must exist before the mount, because mount() does not create its target.
        std::filesystem::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("orvanta-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted = true;
        } else {
            // The reason is kept instead of thrown, so that the test can skip itself with it.
            // errno is read at once, before another call can change it.
            error = std::strerror(errno);
        }
    }
    ~SmallFileSystem() {
        // MNT_DETACH takes the file system out of the tree at once, even if something still has a
        // file open on it. Without a successful mount there is nothing to undo.
        if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    }

    const std::string folder;
    bool mounted = false;
    std::string error;
};

// Sets PATH for the life of the object.
class SearchPath {
public:
    // The old value is copied into a string before setenv() runs, because the pointer from
    // getenv() may no longer be valid after the variable changes.
    explicit SearchPath(const std::string &value) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~SearchPath() { ::setenv("PATH", saved.c_str(), 1); }

private:
    const std::string saved;
};

// Returns the first executable of this name in the order of PATH, as a shell would pick it, or an
// empty string if there is none.
std::string programOnPath(const std::string &name) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t start = 0; start <= path.size();) {
        // find() gives npos after the last colon, and min() turns that into the end of the string.
        // For "a:b" the entries are [0, 1) and [2, 3); start then becomes 4, past the size of 3,
        // and the loop ends.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

// Grey noise: the encoder cannot make it much smaller, so a disk fills fast.
std::vector<std::uint8_t> noiseImage(std::mt19937 &random) {
    std::vector<std::uint8_t> image(std::size_t(FRAME_WIDTH * FRAME_HEIGHT));
    for (std::uint8_t &pixel : image) pixel = std::uint8_t(random());
    return image;
}

// Feeds a session's worth of inputs (IMU at 200 Hz, frames at 20 Hz) until
// the recording fails, then a second more: those calls must do nothing and
// raise nothing. Returns the failure.
std::string recordUntilFailure(recorder::Recorder &recorder, bool frames) {
    // The fixed seed makes each run record the same pictures, so a failing run can be repeated.
    std::mt19937 random(7);
    std::string failure;
    int stepsAfterFailure = 0;
    // The upper limit is 24000 steps, or 120 seconds of session time, in case no failure comes.
    // After a failure 200 more steps, one second at 200 Hz, are fed before the loop ends.
    for (int step = 0; step < 200 * 120 && stepsAfterFailure < 200; ++step) {
        const double t = step / 200.0;
        recorder.recordGyro(t, {0.01, 0.02, 0.03});
        recorder.recordAcc(t, {0.1, 0.2, 9.81});
        if (frames && step % 10 == 0) {
            // New noise for each frame also keeps the encoder from saving space by reusing the
            // previous picture.
            const auto image = noiseImage(random);
            recorder.recordMonoFrame(t, FRAME_WIDTH, FRAME_HEIGHT, image.data(), nullptr, ColorFormat::GRAY, 20);
        }
        // The first message is kept and not asked for again. From then on the next line adds one
        // per step, starting with the step that saw the failure.
        if (failure.empty()) failure = recorder.failure();
        stepsAfterFailure += !failure.empty();
    }
    // The lines are written on the recorder's own thread, which a loaded
    // machine may leave behind the calls: give it time to meet the full disk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 10 ms and gives up after 30 seconds. The result is then an empty string, which
    // the callers' comparisons reject.
    while (failure.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failure = recorder.failure();
    }
    return failure;
}

// Every line whole and JSON; the header first.
void expectWholeLines(const std::string &path) {
    const std::string text = util::readFile(path);
    // Guards the back() below, which must not be called on an empty string. A failed ASSERT leaves
    // this helper only, and the calling test goes on.
    ASSERT_FALSE(text.empty());
    // A line cut short by the full disk would lack its newline, so the last byte tells whether the
    // final line is complete.
    EXPECT_EQ(text.back(), '\n');
    const auto lines = readLines(path);
    EXPECT_EQ(lines.front(), HEADER);
    for (const std::string &line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

std::vector<std::string> errorLines(const std::string &errors) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is not looked at. The rfind() with position 0 below is a prefix
    // test: it matches at the start of the line or not at all.
    for (std::size_t end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = errors.substr(start, end - start);
        if (line.rfind("Orvanta ERROR: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Plays the folder through the engine with the build's orvanta-replay.
void expectReplays(const std::string &recording, const ScratchFolder &scratch) {
    // The test program is taken to lie one folder below the build folder: the first parent_path()
    // removes the file name, the second that folder.
    const std::filesystem::path build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    const std::string program = (build / "src" / "replay" / "orvanta-replay").string();
    if (!util::fileExists(program)) GTEST_SKIP() << "orvanta-replay is not built: " << program;
    const std::string output = scratch.file("outputs.jsonl");
    util::ChildProcess::Streams streams;
    // Standard error is not discarded with the other two streams: gtest captures it at the level
    // of the file descriptor, so what a child process writes to an inherited one can be checked
    // below.
    streams.input = util::ChildProcess::Stream::DISCARD;
    streams.output = util::ChildProcess::Stream::DISCARD;
    testing::internal::CaptureStderr();
    const int status = util::ChildProcess::start({program, recording, "--output", output}, streams)->wait();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors.find("Orvanta error"), std::string::npos) << errors;
    EXPECT_FALSE(readLines(output).empty()) << errors;
}

TEST(RecordingFailure, AFullDiskStopsTheRecordingWithWholeFiles) {
    struct Case {
        const char *name;
        std::size_t diskBytes;
        bool frames;
        bool rawFrames;
        // More than one reason is allowed because the data lines and the video share the disk, and
        // timing decides which of them meets the end of the space first.
        std::vector<std::string> reasons; // one of these
    };
    const Case cases[] = {
        {"data lines", 64 * 1024, false, false, {"cannot write data.jsonl: No space left on device"}},
        {"raw frames",
         512 * 1024,
         true,
         true,
         {"cannot write data.jsonl: No space left on device", "cannot write data.bin: No space left on device"}},
        {"encoded video",
         1024 * 1024,
         true,
         false,
         {"cannot write data.jsonl: No space left on device", "cannot write data.mkv: No space left on device"}},
    };
    for (const Case &c : cases) {
        ScratchFolder scratch;
        // Declared after scratch and so destroyed before it: the disk is unmounted before the
        // scratch folder that contains its mount point goes away.
        SmallFileSystem disk(scratch.file("disk"), c.diskBytes);
        if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error << "); needs root";
        const std::string folder = disk.folder + "/recording";
        odometry::Parameters parameters;
        parameters.core.recordingRawFrames = c.rawFrames;
        std::string failure;
        testing::internal::CaptureStderr();
        {
            auto recorder = recorder::Recorder::create(folder, parameters, "data.jsonl");
            // Written first, while there is still room, since the replay at the end depends on it.
            recorder->recordCalibration(CALIBRATION);
            failure = recordUntilFailure(*recorder, c.frames);
            // Side files too are left alone now.
            recorder->recordVioConfig("a: 1");
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        // The message from failure() must match one of the reasons exactly. The next check then
        // expects the same text, once, in the error output.
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), failure), c.reasons.end()) << c.name << ": " << failure;
        EXPECT_EQ(errorLines(errors),
                  std::vector<std::string>{"Orvanta ERROR: recording to " + folder + " failed: " + failure})
            << c.name << ": " << errors;
        expectWholeLines(folder + "/data.jsonl");
        EXPECT_FALSE(util::fileExists(folder + "/vio_config.yaml")) << c.name;
        // A remainder would mean that part of a frame was left in the file. The 512 KiB disk has
        // room for 27 frames of 19200 bytes, or 518400 bytes, and the start of a 28th that must
        // not stay behind.
        if (c.rawFrames)
            EXPECT_EQ(util::readFile(folder + "/data.bin").size() % (FRAME_WIDTH * FRAME_HEIGHT), 0u) << c.name;
        if (c.frames && !c.rawFrames) expectReplays(folder, scratch);
    }
}

TEST(RecordingFailure, AnEncoderThatDiesStopsTheRecording) {
    ScratchFolder scratch;
    const std::string ffmpeg = programOnPath("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    // The real encoder takes the first few frames only and ends them as a
    // whole video; then the stand-in ends with a failure.
    const std::string fake = scratch.write("bin/ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                                         "head -c 100000 | " +
                                                             ffmpeg + " \"$@\"\nexit 1\n");
    // The file was written as plain text, and without the execute right a search along PATH would
    // pass over it.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const std::string folder = scratch.file("recording");
    std::string failure;
    testing::internal::CaptureStderr();
    {
        SearchPath path(scratch.file("bin") + ":" + std::getenv("PATH"));
        // Default parameters are used here so that frames go through ffmpeg into data.mkv; raw
        // recording would start no encoder.
        auto recorder = recorder::Recorder::create(folder, odometry::Parameters(), "data.jsonl");
        recorder->recordCalibration(CALIBRATION);
        failure = recordUntilFailure(*recorder, true);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    // The status of 1 comes from the last line of the script, not from the real encoder, which
    // ended its shortened input normally.
    const std::string reason = "ffmpeg stopped while recording data.mkv (exit status 1); turn on "
                               "recordingFfmpegLogging to see its messages";
    EXPECT_EQ(failure, reason);
    EXPECT_EQ(errorLines(errors),
              std::vector<std::string>{"Orvanta ERROR: recording to " + folder + " failed: " + reason})
        << errors;
    expectWholeLines(folder + "/data.jsonl");
    // The frames taken before the end must still decode, which shows that the video was closed
    // properly and not just left on the disk.
    EXPECT_FALSE(decodedVideo(folder + "/data.mkv", "gray").empty());
    expectReplays(folder, scratch);
}

// Files that refuse their first write, whatever the disk: the failure stops
// the recording at once, before the line that would name the file.
TEST(RecordingFailure, AFileThatCannotBeWrittenStopsTheRecording) {
    const auto image = greyImage(6, 4, 0);
    tracker::FreakInputFeature feature;
    const tracker::FreakInputList keyPoints{&feature, 1};
    orvanta::InputFrame frame;
    frame.data = image.data();
    frame.width = 6;
    frame.height = 4;
    frame.extraData = &keyPoints;
    frame.extraDataType = tracker::FREAK_INPUT_DATA_TYPE;
    const orvanta::InputFrameSet frameSet{&frame, 1, 2.0, -1};
    struct Case {
        const char *name;
        std::function<void(const ScratchFolder &)> prepare;
        std::function<void(recorder::Recorder &)> call;
        std::string reason;
    };
    const auto full = [](const char *name) {
        // Opening /dev/full succeeds, but every write to it fails with "No space left on device".
        // The link thus produces a full disk for one file, without a mount or root rights.
        return [name](const ScratchFolder &folder) { std::filesystem::create_symlink("/dev/full", folder.file(name)); };
    };
    const Case cases[] = {
        {"side file", full("calibration.json"), [](recorder::Recorder &r) { r.recordCalibration("{}"); },
         "cannot write calibration.json: No space left on device"},
        {"raw video", full("data.bin"),
         [&](recorder::Recorder &r) { r.recordMonoFrame(2.0, 6, 4, image.data(), nullptr, ColorFormat::GRAY, 30); },
         "cannot write data.bin: No space left on device"},
        {"descriptor file", [](const ScratchFolder &folder) { folder.write("freak1", "not a folder"); },
         [&](recorder::Recorder &r) { r.recordFrameSet(frameSet, 30); },
         "cannot write freak1/00000000.bin: Not a directory"},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        // The obstacle has to be in place before the recorder exists, so that the very first write
        // to that file meets it. In the descriptor case a plain file named freak1 takes the place
        // of the folder.
        c.prepare(folder);
        odometry::Parameters parameters;
        parameters.core.recordingRawFrames = true;
        testing::internal::CaptureStderr();
        {
            auto recorder = recorder::Recorder::create(folder.str(), parameters, "data.jsonl");
            c.call(*recorder);
            // The frame-set line waits for the writer thread.
            for (int i = 0; i < 1000 && recorder->failure().empty(); ++i) {
                // At most 1000 waits of 5 ms, so about five seconds, and none at all if the call
                // itself has already reported the failure.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(recorder->failure(), c.reason) << c.name;
            recorder->recordConfiguration("{}");
            recorder->recordGyro(3.0, {0, 0, 0});
            // The call that failed is made again: its file still refuses writes, yet no second
            // message may appear in the exact comparison below.
            c.call(*recorder);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Orvanta ERROR: recording to " + folder.str() + " failed: " + c.reason + "\n")
            << c.name;
        // The header alone remains: neither a frames line for the image that was not stored nor
        // the later gyroscope sample was written.
        EXPECT_EQ(readLines(folder.file("data.jsonl")), std::vector<std::string>{HEADER}) << c.name;
        EXPECT_FALSE(util::fileExists(folder.file("configuration.json"))) << c.name;
    }
}

} // namespace
