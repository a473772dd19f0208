/*
 * Checks the ffprobe and ffmpeg command lines, the parsing of probe output, and the frames
 * FfmpegVideoInput reads from a running ffmpeg. An input takes one of two routes: the constructor
 * learns the size from a probe before it decodes RGB frames, while startGray decodes at once and
 * takes the size from the header of the stream. Both then deliver frames through readFrame until
 * it returns false. The command tests only compare strings; the fixture tests need ffmpeg and
 * ffprobe and share one encoded video.
 */
#include "orvanta/calibration/video_input_ffmpeg.h"

#include "support/exception_message.h"
#include "video_fixture.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>

namespace {

using namespace orvanta::calibration;

// A command exists in two forms: a text with the path in double quotes, and an argument list in
// which the path is a single element. The path used here holds a blank, quotes, a semicolon and a
// command substitution, so any splitting or rewriting of it would show.
TEST(FfmpegCommands, TextsAreThoseOfTheShellFormAndEachPathIsOneArgument) {
    const std::string path = "my videos/a \"b\";$(rm x).mp4";
    EXPECT_EQ(frameCountCommand(path).text,
              "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "
              "\"" +
                  path + "\" 2>NUL");
    EXPECT_EQ(resolutionCommand(path).text,
              "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 \"" + path +
                  "\" 2>NUL");
    // The path is the last argument, so the redirection that ends the text has no counterpart in
    // the list.
    EXPECT_EQ(frameCountCommand(path).arguments.back(), path);
    EXPECT_EQ(resolutionCommand(path).arguments.back(), path);

    // An empty filter leaves out -vf altogether instead of passing it an empty value.
    const ExternalCommand plain = decodeCommand("P.mp4", "");
    EXPECT_EQ(plain.text, "ffmpeg -hide_banner -nostats -loglevel quiet -i \"P.mp4\" -f rawvideo -vcodec rawvideo "
                          "-vsync 0 -pix_fmt rgb24 -");
    // The double quotes around the filter belong to the text form only; the single quotes inside
    // it are part of the filter and appear in both forms.
    const ExternalCommand filtered = decodeCommand(path, "scale=640:-1,eq=gamma='1.5'");
    EXPECT_NE(filtered.text.find("-vsync 0 -vf \"scale=640:-1,eq=gamma='1.5'\" -pix_fmt "), std::string::npos);
    const std::vector<std::string> expected = {
        "ffmpeg",   "-hide_banner", "-nostats", "-loglevel", "quiet",
        "-i",       path,           "-f",       "rawvideo",  "-vcodec",
        "rawvideo", "-vsync",       "0",        "-vf",       "scale=640:-1,eq=gamma='1.5'",
        "-pix_fmt", "rgb24",        "-"};
    EXPECT_EQ(filtered.arguments, expected);
}

TEST(FfmpegCommands, GrayFramesComeAsAStreamThatTellsTheirSize) {
    // Raw video carries no header, whereas yuv4mpegpipe starts with one that states the width and
    // height. That is why the gray command differs in its output format and not only in its pixel
    // format.
    const ExternalCommand gray = decodeCommand("P.mp4", "hflip", VideoPixels::GRAY);
    EXPECT_EQ(gray.text, "ffmpeg -hide_banner -nostats -loglevel quiet -i \"P.mp4\" -f yuv4mpegpipe -vsync 0 -vf "
                         "\"hflip\" -pix_fmt gray -");
    const std::vector<std::string> expected = {"ffmpeg", "-hide_banner", "-nostats",     "-loglevel", "quiet", "-i",
                                               "P.mp4",  "-f",           "yuv4mpegpipe", "-vsync",    "0",     "-vf",
                                               "hflip",  "-pix_fmt",     "gray",         "-"};
    EXPECT_EQ(gray.arguments, expected);
}

TEST(FfmpegCommands, ARelativePathStartingWithAHyphenCannotBecomeAnOption) {
    const std::string argument = videoPathArgument("-y.mp4");
    // Made absolute, the path starts with a slash and ffmpeg cannot take it for its own -y option.
    EXPECT_EQ(argument, (std::filesystem::current_path() / "-y.mp4").string());
    // Index 6 is the element right after -i.
    EXPECT_EQ(decodeCommand("-y.mp4", "").arguments[6], argument);
    // A hyphen further along the path is harmless, so such a path stays relative.
    EXPECT_EQ(videoPathArgument("a/-y.mp4"), "a/-y.mp4");
}

TEST(FfmpegProbeOutput, Parses) {
    int width = 0, height = 0;
    // The line break that ends the probe output is accepted.
    EXPECT_TRUE(parseResolution("1920x1080\n", width, height));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    std::size_t count = 0;
    EXPECT_TRUE(parseFrameCount("342\n", count));
    EXPECT_EQ(count, 342u);

    ::testing::internal::CaptureStdout();
    // Failure is reported twice over: by the return value and by a message that quotes the text
    // between backquotes, even when that text is empty.
    EXPECT_FALSE(parseResolution("N/A", width, height));
    EXPECT_FALSE(parseFrameCount("", count));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed to extract resolution information from video. Tried to parse: `N/A`\n"
              "Failed to extract number of frames in video. Tried to parse: ``\n");
}

// One video of three frames, encoded once for the suite: every start of
// ffmpeg costs about half a second.
class FfmpegVideoInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        videos = new calibtest::ScratchFolder("FfmpegVideoInputTest");
        calibtest::writeVideo(videos->file("three.mkv"), calibtest::grayFrames(3));
    }
    static void TearDownTestSuite() { delete videos; }

    static calibtest::ScratchFolder *videos;
    calibtest::ScratchFolder folder;
};

calibtest::ScratchFolder *FfmpegVideoInputTest::videos = nullptr;

TEST_F(FfmpegVideoInputTest, ReadsEveryFrameThenFalse) {
    const auto frames = calibtest::grayFrames(3);
    std::size_t count = 0;
    // The count comes from a separate probe; reading below finds the end of the video without it.
    EXPECT_TRUE(probeFrameCount(videos->file("three.mkv"), count));
    EXPECT_EQ(count, 3u);

    FfmpegVideoInput video(videos->file("three.mkv"), "");
    // The size is already known here, before any frame has been read.
    EXPECT_EQ(video.width, 32);
    EXPECT_EQ(video.height, 24);
    cv::Mat frame;
    for (const cv::Mat &expected : frames) {
        ASSERT_TRUE(video.readFrame(frame));
        ASSERT_EQ(frame.type(), CV_8UC3);
        cv::Mat channels[3];
        cv::split(frame, channels);
        // A gray source decoded to RGB has three equal channels, and the lossless codec makes each
        // of them match the written frame exactly.
        for (const cv::Mat &channel : channels) EXPECT_EQ(cv::norm(channel, expected, cv::NORM_INF), 0.0);
    }
    EXPECT_FALSE(video.readFrame(frame));
}

// Gray frames are the luma ffmpeg decodes, which is what a gray conversion of
// its RGB frames gives back to within a level of rounding, on a lossless gray
// video and on a lossy 4:2:0 one; the size comes from the stream header.
TEST_F(FfmpegVideoInputTest, GrayFramesAreTheGrayOfTheRgbFrames) {
    // A ramp on every frame, so that the gray levels are not few.
    std::vector<cv::Mat> frames = calibtest::grayFrames(3, 64, 48);
    cv::Mat ramp(48, 64, CV_8UC1);
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x) ramp.at<std::uint8_t>(y, x) = std::uint8_t((3 * x + y) % 60);
    // cv::add saturates, so the square stays at 255 while the background spreads over 60 levels,
    // from 60 to 119 in the last frame.
    for (cv::Mat &frame : frames) cv::add(frame, ramp, frame);
    struct Case {
        const char *name;
        std::vector<std::string> codec;
        double meanDifference; // from the frames written (consecutive frames differ by 10)
    };
    // The lossy limit of 2.0 leaves room for coding error but stays well below the 10 levels
    // between neighbouring frames, so a skipped or repeated frame would still fail.
    for (const Case &c : {Case{"lossless.mkv", {"-c:v", "ffv1"}, 0.0},
                          Case{"lossy.mkv", {"-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"}, 2.0}}) {
        const std::string path = folder.file(c.name);
        calibtest::writeVideo(path, frames, c.codec);
        FfmpegVideoInput rgb(path, "");
        std::unique_ptr<FfmpegVideoInput> gray = FfmpegVideoInput::startGray(path, "");
        // startGray returns before the size has been checked, so the header is read first and
        // width, height and type are compared afterwards.
        ASSERT_TRUE(gray->readStreamHeader()) << c.name;
        EXPECT_EQ(gray->width, 64);
        EXPECT_EQ(gray->height, 48);
        EXPECT_EQ(gray->opencvType, CV_8UC1);
        for (const cv::Mat &written : frames) {
            cv::Mat colour, converted, decoded;
            ASSERT_TRUE(rgb.readFrame(colour));
            ASSERT_TRUE(gray->readFrame(decoded)) << c.name;
            ASSERT_EQ(decoded.type(), CV_8UC1);
            cv::cvtColor(colour, converted, cv::COLOR_RGB2GRAY);
            // The infinity norm bounds the worst pixel: no single one may be off by more than a
            // level.
            EXPECT_LE(cv::norm(decoded, converted, cv::NORM_INF), 1.0) << c.name;
            // The sum of absolute differences divided by the number of pixels gives the mean
            // difference per pixel.
            EXPECT_LE(cv::norm(decoded, written, cv::NORM_L1) / double(written.total()), c.meanDifference) << c.name;
        }
        cv::Mat end;
        EXPECT_FALSE(gray->readFrame(end));
    }
}

// The header tells the size of the frames as they leave the filter, which a
// probe of the file cannot know.
TEST_F(FfmpegVideoInputTest, GrayFramesHaveTheSizeTheFilterGivesThem) {
    std::unique_ptr<FfmpegVideoInput> gray = FfmpegVideoInput::startGray(videos->file("three.mkv"), "scale=16:12");
    cv::Mat frame;
    // There is no readStreamHeader call here: readFrame takes in the header itself when that has
    // not been done yet.
    ASSERT_TRUE(gray->readFrame(frame));
    EXPECT_EQ(gray->width, 16);
    EXPECT_EQ(gray->height, 12);
    EXPECT_EQ(frame.size(), cv::Size(16, 12));
}

TEST_F(FfmpegVideoInputTest, AnUnreadableFileHasNoGrayStream) {
    folder.write("broken.mp4", "not a video");
    for (const std::string &path : {folder.file("broken.mp4"), folder.file("missing.mp4")}) {
        // Starting on a broken or missing file does not throw; the failure first shows when the
        // header is read.
        std::unique_ptr<FfmpegVideoInput> gray = FfmpegVideoInput::startGray(path, "");
        EXPECT_FALSE(gray->readStreamHeader()) << path;
        // A second attempt has to fail in the same way, so a caller may ask again after a failure.
        EXPECT_FALSE(gray->readStreamHeader()) << path;
        cv::Mat frame;
        EXPECT_FALSE(gray->readFrame(frame));
        EXPECT_TRUE(frame.empty());
    }
}

TEST_F(FfmpegVideoInputTest, ShellCharactersInThePathAndFilterReachFfmpegVerbatim) {
    // If a shell expanded this name, the substitution would create a file called pwned, which the
    // checks at the end look for in both the scratch folder and the working directory.
    const std::string name = "a b 'q' \"d\"; $(touch pwned) `x`.mkv";
    const auto frames = calibtest::grayFrames(3);
    std::filesystem::copy_file(videos->file("three.mkv"), folder.file(name));
    // A blank in the filter: a shell without quotes would split it.
    FfmpegVideoInput video(folder.file(name), "hflip, vflip");
    cv::Mat frame, gray, turned;
    for (const cv::Mat &expected : frames) {
        ASSERT_TRUE(video.readFrame(frame));
        cv::extractChannel(frame, gray, 0);
        // Flip code -1 mirrors both axes, which is what hflip followed by vflip does. Were the
        // filter cut at the blank, the frames would not match.
        cv::flip(expected, turned, -1);
        EXPECT_EQ(cv::norm(gray, turned, cv::NORM_INF), 0.0);
    }
    EXPECT_FALSE(video.readFrame(frame));
    EXPECT_FALSE(std::filesystem::exists(folder.file("pwned")));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FfmpegVideoInputTest, MissingProgramsAreNamed) {
    const std::string video = videos->file("three.mkv");
    std::filesystem::create_directories(folder.file("bin"));
    {
        // The folder is still empty, so neither program can be found. The old PATH returns at the
        // closing brace.
        calibtest::SearchPath path(folder.file("bin"));
        EXPECT_EQ(errorOf([&] { FfmpegVideoInput input(video, ""); }),
                  "Orvanta `ffmpeg` must be installed (looking for `ffprobe`).");
    }
    // With only ffprobe reachable, the constructor gets past its probe and fails on ffmpeg, which
    // gives the second message.
    std::filesystem::create_symlink("/usr/bin/ffprobe", folder.file("bin/ffprobe"));
    calibtest::SearchPath path(folder.file("bin"));
    EXPECT_EQ(errorOf([&] { FfmpegVideoInput input(video, ""); }), "Orvanta `ffmpeg` must be installed.");
    EXPECT_EQ(errorOf([&] { FfmpegVideoInput::startGray(video, ""); }), "Orvanta `ffmpeg` must be installed.");
}

// Probes are remembered per file: a file replaced under the same path is
// probed again.
TEST_F(FfmpegVideoInputTest, AReplacedVideoIsProbedAgain) {
    const std::string path = folder.file("replaced.mkv");
    std::filesystem::copy_file(videos->file("three.mkv"), path);
    int width = 0, height = 0;
    ASSERT_TRUE(probeResolution(path, width, height));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    std::filesystem::remove(path);
    // The new video differs in both dimensions, so a remembered 32x24 could not pass for a fresh
    // result.
    calibtest::writeVideo(path, {cv::Mat(10, 16, CV_8UC1, cv::Scalar(128))});
    ASSERT_TRUE(probeResolution(path, width, height));
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 10);
    folder.write("replaced.mkv", "not a video any more");
    ::testing::internal::CaptureStdout();
    // A remembered success must not hide that the file can no longer be read.
    EXPECT_FALSE(probeResolution(path, width, height));
    ::testing::internal::GetCapturedStdout();
}

TEST_F(FfmpegVideoInputTest, AnUnreadableFileHasNoResolution) {
    folder.write("broken.mp4", "not a video");
    ::testing::internal::CaptureStdout();
    // Unlike startGray, the constructor throws for an unreadable file, because it needs the probed
    // size before it can decode.
    EXPECT_EQ(errorOf([&] { FfmpegVideoInput video(folder.file("broken.mp4"), ""); }),
              "Orvanta Failed to determine video resolution.");
    ::testing::internal::GetCapturedStdout();
}

} // namespace
