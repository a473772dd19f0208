// The ffmpeg child of one camera: lossless frames come back byte for byte,
// through the write buffer or not; failures are reported, never hidden.

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/ffmpeg_write_buffer.h"
#include "recording_test_helpers.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

using recorder::FfmpegRecordingPipe;
using recorder::FfmpegRecordingPipeOptions;

// One grey frame is 32 * 16 = 512 bytes, so the round trip stays quick.
constexpr int WIDTH = 32;
constexpr int HEIGHT = 16;

// A stride of 0 stands for rows without padding. The codec is lossless and both pixel formats are
// gray, so decoded frames can be compared byte for byte.
FfmpegRecordingPipeOptions greyOptions(const std::string &file, bool writeBuffer, int stride) {
    FfmpegRecordingPipeOptions options;
    options.fps = 30;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.rowStride = stride;
    options.inputPixelFormat = "gray";
    options.inputFormat = "rawvideo";
    options.outputPixelFormat = "gray";
    options.container = "matroska";
    options.codec = "ffv1";
    options.outputFile = file;
    options.pipe.useWriteBuffer = writeBuffer;
    options.pipe.writeBufferSize = 1 << 20;
    return options;
}

// A stand-in for ffmpeg: answers -version, then runs the given command.
std::string fakeFfmpeg(const ScratchFolder &folder, const std::string &command) {
    // The script leaves early only when its first argument is -version; any other call goes on to
    // the command, which decides how the recording fails.
    const std::string path =
        folder.write("fake-ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n" + command + "\n");
    // The file has to be executable, because it is started as a program by its path.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

struct Layout {
    bool writeBuffer;
    int stride;
};

class FfmpegPipeRoundTrip : public testing::TestWithParam<Layout> {};

TEST_P(FfmpegPipeRoundTrip, LosslessFramesComeBackExactly) {
    ScratchFolder folder;
    const std::string file = folder.file("data.mkv");
    const int stride = GetParam().stride;
    std::string expected;
    {
        auto pipe = FfmpegRecordingPipe::create(greyOptions(file, GetParam().writeBuffer, stride));
        for (int i = 0; i < 5; ++i) {
            const auto image = greyImage(WIDTH, HEIGHT, i, stride);
            EXPECT_TRUE(pipe->writeFrame(image.data()));
            // The expected bytes leave out the row padding: with a stride of 37, the last 5 bytes
            // of each row must not reach the video.
            expected += packed(image, WIDTH, HEIGHT, stride > 0 ? stride : WIDTH);
        }
    }
    // The file is complete once the pipe is gone.
    EXPECT_EQ(decodedVideo(file, "gray"), expected);
}

// The two layouts cover both output routes and both row forms: padded rows through the write
// buffer, and packed rows with ffmpeg writing the file.
INSTANTIATE_TEST_SUITE_P(Layouts, FfmpegPipeRoundTrip, testing::Values(Layout{true, WIDTH + 5}, Layout{false, 0}));

TEST(FfmpegPipe, MissingFfmpegIsAClearError) {
    FfmpegRecordingPipeOptions options = greyOptions("/tmp/unused.mkv", true, 0);
    options.program = "orvanta-no-such-encoder";
    EXPECT_EQ(errorOf([&] { FfmpegRecordingPipe::create(options); }),
              "Orvanta error: Recording requires `ffmpeg` to be installed.");
}

// Every way a video can end up incomplete is reported exactly once.
TEST(FfmpegPipe, AVideoThatCannotBeCompletedIsReportedOnce) {
    const std::string hint = "; turn on recordingFfmpegLogging to see its messages";
    struct Case {
        const char *name;
        std::string command; // of the stand-in ffmpeg
        bool writeBuffer;
        const char *outputFolder; // of the video file, in the scratch folder
        std::string reason;
    };
    // A frame has 1024 * 512 = 524288 bytes, so head stops after exactly two of them. "exec cat"
    // itself works, which leaves the missing folder as the only cause in that row. The last
    // command reads all its input, so it fails only once the recording is being closed.
    const Case cases[] = {
        {"ended at once, with the write buffer", "exit 3", true, "",
         "ffmpeg stopped while recording data.mkv (exit status 3)" + hint},
        {"ended at once, writing the file itself", "exit 3", false, "",
         "ffmpeg stopped while recording data.mkv (exit status 3)" + hint},
        {"ended after two frames", "head -c 1048576 > /dev/null; exit 1", true, "",
         "ffmpeg stopped while recording data.mkv (exit status 1)" + hint},
        {"the video file cannot be opened", "exec cat", true, "missing/",
         "cannot write data.mkv: No such file or directory"},
        {"failed while finishing", "cat > /dev/null; exit 4", true, "",
         "ffmpeg ended with exit status 4 while finishing data.mkv" + hint},
    };
    // One grey frame of 1024 x 512, reused for each write since its content does not matter.
    const std::vector<std::uint8_t> image(512 * 1024, 1);
    for (const Case &c : cases) {
        ScratchFolder folder;
        FfmpegRecordingPipeOptions options =
            greyOptions(folder.file(std::string(c.outputFolder) + "data.mkv"), c.writeBuffer, 0);
        options.program = fakeFfmpeg(folder, c.command);
        options.width = 1024;
        options.height = 512; // larger than a pipe holds
        options.pipe.writeBufferSize = 8u << 20; // room for every frame a stand-in copies back
        std::vector<std::string> reasons;
        // The callback holds a reference to the list, which is declared before the pipe and so
        // outlives it; a failure during the pipe's destruction can still be recorded.
        options.reportFailure = [&](const std::string &reason) { reasons.push_back(reason); };
        auto pipe = FfmpegRecordingPipe::create(options);
        int written = 0;
        // Writing goes on after a failure on purpose: the later calls must not report it again.
        for (int i = 0; i < 6; ++i) written += pipe->writeFrame(image.data());
        // The pipe has to be gone before the reasons are compared, because an exit status from the
        // finishing step is known only then.
        pipe.reset();
        EXPECT_EQ(reasons, std::vector<std::string>{c.reason}) << c.name;
        // A frame larger than the pipe cannot be taken in full by a process that ends without
        // reading, so not even the first write may count as a success.
        if (c.command == "exit 3") EXPECT_EQ(written, 0) << c.name;
    }
}

TEST(FfmpegPipe, WithoutAReporterTheFailureIsAnErrorLine) {
    ScratchFolder folder;
    FfmpegRecordingPipeOptions options = greyOptions(folder.file("data.mkv"), true, 0);
    options.program = fakeFfmpeg(folder, "exit 2");
    // With ffmpeg's own messages turned on, the advice to turn them on is left out of the expected
    // line.
    options.pipe.ffmpegStatistics = true; // ffmpeg has said why itself
    testing::internal::CaptureStderr();
    {
        auto pipe = FfmpegRecordingPipe::create(options);
        const auto image = greyImage(WIDTH, HEIGHT, 0);
        // A 512-byte frame may fit into the pipe before the child has ended, so the number of
        // successful writes is not fixed; the loop runs until the first refusal.
        while (pipe->writeFrame(image.data())) {
        }
        // Once a write has failed, later ones must fail too.
        EXPECT_FALSE(pipe->writeFrame(image.data()));
    }
    // The comparison covers the whole output, including what the pipe's destruction prints, so a
    // second message would fail it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: ffmpeg stopped while recording data.mkv (exit status 2)\n");
}

TEST(FfmpegPipe, AHungFfmpegIsStoppedAtShutdown) {
    ScratchFolder folder;
    FfmpegRecordingPipeOptions options = greyOptions(folder.file("data.mkv"), true, 0);
    // exec replaces the shell with sleep, so the process that gets stopped is the sleeping one and
    // not a shell that would leave it behind. It never reads its input and does not end when that
    // is closed.
    options.program = fakeFfmpeg(folder, "exec sleep 60");
    options.pipe.shutdownTimeoutSeconds = 0.2;
    auto pipe = FfmpegRecordingPipe::create(options);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    pipe.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string errors = testing::internal::GetCapturedStderr();
    // The limit is far above the timeout of 0.2 seconds to allow for slow machines, yet well below
    // the 60 seconds a full wait would take.
    EXPECT_LT(seconds, 30.0);
    EXPECT_NE(errors.find("Orvanta ERROR: ffmpeg did not finish"), std::string::npos) << errors;
}

TEST(FfmpegWriteBuffer, ChunksComeOutInOrderAcrossTheWrap) {
    recorder::FfmpegWriteBuffer buffer(10, true);
    const std::uint8_t first[] = {1, 2, 3, 4, 5, 6, 7};
    const std::uint8_t second[] = {8, 9, 10, 11, 12};
    std::vector<std::uint8_t> out, all;
    ASSERT_TRUE(buffer.push(first, 7));
    // 7 of 10 bytes are in use.
    EXPECT_DOUBLE_EQ(buffer.fill(), 0.7);
    ASSERT_EQ(buffer.pop(out, 4), 4u);
    // Each pop leaves only its own bytes in out, so the chunks have to be gathered here.
    all = out;
    // After the pop 3 bytes remain, so 5 more fit into the 10. Three of them go behind byte 7 and
    // the last two to the front.
    ASSERT_TRUE(buffer.push(second, 5)); // wraps around the end
    // Closing does not discard the 8 bytes left: pop still hands them out and then returns 0,
    // which ends the loop.
    buffer.close();
    while (buffer.pop(out, 100) > 0) all.insert(all.end(), out.begin(), out.end());
    EXPECT_EQ(all, std::vector<std::uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(FfmpegWriteBuffer, FullOrTooSmallRingsDropWithAMessage) {
    recorder::FfmpegWriteBuffer buffer(4, true);
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
    testing::internal::CaptureStderr();
    // Five bytes can never fit into a ring of 4, which has its own message, apart from that for a
    // ring that is merely full.
    EXPECT_FALSE(buffer.push(bytes, 5));
    // A refused chunk takes up no room, so 3 bytes still fit.
    EXPECT_TRUE(buffer.push(bytes, 3));
    // Only 1 byte is free, so the chunk of 2 is refused.
    EXPECT_FALSE(buffer.push(bytes, 2));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("ffmpegWriteBuffer is too small (4 bytes)"), std::string::npos);
    EXPECT_NE(errors.find("ffmpegWriteBuffer exceeded."), std::string::npos);
    // A ring of size 0 has no meaningful fill level, and NaN says so instead of 0 or 1.
    EXPECT_TRUE(std::isnan(recorder::FfmpegWriteBuffer(0, true).fill()));
}

} // namespace
