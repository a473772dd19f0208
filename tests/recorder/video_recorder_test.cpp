// Video recorders: raw streams with their side files, and frames that cannot
// be stored are reported as not recorded.

#include "recorder/video_recorder.h"
#include "recording_test_helpers.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"
#include "util/io/file_util.h"

#include <gtest/gtest.h>

namespace {

using orvanta::ColorFormat;
using recorder::VideoRecorder;

// Camera 0 gets the bare base name and camera n gets n + 1 appended, so 1 gives "data2" and 9
// gives "data10"; no file is ever called "data1".
TEST(VideoFileName, CameraNumbersFollowTheBase) {
    EXPECT_EQ(recorder::videoFileName("/r/data", 0, "mkv"), "/r/data.mkv");
    EXPECT_EQ(recorder::videoFileName("/r/data", 1, "mkv"), "/r/data2.mkv");
    EXPECT_EQ(recorder::videoFileName("/r/data", 9, "bin"), "/r/data10.bin");
}

// greyImage fills the three padding bytes of each 9-byte row with 0xee, so a recorder that copied
// whole rows would write bytes that packed() leaves out, and the comparison would fail.
TEST(RawVideoRecorder, PacksStridedRowsAndWritesTheSideFile) {
    ScratchFolder folder;
    const int stride = 9;
    std::string expected;
    {
        auto video = VideoRecorder::create(folder.str(), {}, true, false, nullptr);
        for (int i = 0; i < 3; ++i) {
            const auto image = greyImage(6, 4, i, stride);
            EXPECT_TRUE(video->recordFrame(6, 4, image.data(), ColorFormat::GRAY, false, 29.97, 0, stride));
            expected += packed(image, 6, 4, stride);
        }
    }
    // The inner block has ended by now, which destroys the recorder before its files are read
    // back.
    EXPECT_EQ(util::readFile(folder.file("data.bin")), expected);
    // The rate 29.97 is stored as 29: it is cut to a whole number, not rounded to 30.
    EXPECT_EQ(util::readFile(folder.file("data.bin.json")),
              "{\"fps\":29,\"height\":4,\"pixelFormat\":\"gray\",\"width\":6}\n");
}

TEST(RawVideoRecorder, RefusesAFrameOfAnotherSize) {
    ScratchFolder folder;
    auto video = VideoRecorder::create(folder.str(), {}, true, false, nullptr);
    const auto small = greyImage(6, 4, 0);
    const auto large = greyImage(12, 8, 1);
    // The first frame fixes both the size and the pixel format of the stream. The two refusals
    // below each break one of them: 12 x 8 in the same format, then 6 x 4 in GRAY16.
    EXPECT_TRUE(video->recordMonoFrame(6, 4, small.data(), ColorFormat::GRAY, 30));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(video->recordMonoFrame(12, 8, large.data(), ColorFormat::GRAY, 30));
    EXPECT_FALSE(video->recordMonoFrame(6, 4, small.data(), ColorFormat::GRAY16, 30));
    testing::internal::GetCapturedStderr();
    video.reset();
    // Only the first frame is in the file: 6 x 4 pixels of one byte make 24.
    EXPECT_EQ(util::readFile(folder.file("data.bin")).size(), 24u);
}

TEST(RawVideoRecorder, FormatsAndMissingImages) {
    ScratchFolder folder;
    auto video = VideoRecorder::create(folder.str(), {}, true, true, nullptr);
    const auto image = greyImage(4, 2, 0);
    // Depth only: colour frames count as stored and make no file.
    EXPECT_TRUE(video->recordMonoFrame(4, 2, image.data(), ColorFormat::GRAY, 30));
    EXPECT_FALSE(video->recordMonoFrame(4, 2, nullptr, ColorFormat::GRAY, 30));
    // An unsupported depth format throws, unlike a missing image, which just returns false.
    EXPECT_EQ(errorOf([&] { video->recordDepthFrame(4, 2, image.data(), ColorFormat::RGB, 1, 30); }),
              "Orvanta error: Unsupported recorder depth format 2");
    // Each side of the stereo pair gets its own answer, so the null second image does not spoil
    // the first.
    const auto stereo = video->recordStereoFrames(4, 2, image.data(), nullptr, ColorFormat::GRAY, 30);
    EXPECT_TRUE(stereo[0]);
    EXPECT_FALSE(stereo[1]);
    // A lone image of an RGB-D pair is not stored.
    const auto rgbd =
        video->recordRGBDFrames(4, 2, 4, 2, image.data(), nullptr, ColorFormat::GRAY, ColorFormat::GRAY16, 30);
    // Both flags are true although the second image is null, so here true does not mean that bytes
    // were written.
    EXPECT_TRUE(rgbd[0] && rgbd[1]);
    // The recorder is destroyed first, so the file checks also cover whatever it does on closing.
    video.reset();
    EXPECT_FALSE(util::fileExists(folder.file("data.bin")));
    EXPECT_FALSE(util::fileExists(folder.file("data2.bin.json")));
}

TEST(FfmpegVideoRecorder, EncodedFramesAreNotVideoFrames) {
    ScratchFolder folder;
    auto video = VideoRecorder::create(folder.str(), {}, false, false, nullptr);
    const auto image = greyImage(4, 2, 0);
    EXPECT_EQ(errorOf([&] { video->recordMonoFrame(4, 2, image.data(), ColorFormat::ENCODED_H264, 30); }),
              "Orvanta error: Unsupported recorder color format 9");
}

} // namespace
