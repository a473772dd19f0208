// The ffmpeg command lines of the recorder, word for word.

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_recorder_kinds.h"

#include <gtest/gtest.h>

namespace {

using recorder::CameraLayout;
using recorder::FfmpegRecordingPipeOptions;
using recorder::RecordingSettings;

// Joining with single blanks loses the borders between arguments, so a test that cares about them
// must look at argv itself.
std::string joined(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &word : argv) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Runs the whole path from settings to camera options to command line, with the size, folder and
// frame rate fixed; the tests vary only the settings, the colour format and the depth flag.
std::string cameraCommand(const RecordingSettings &settings, orvanta::ColorFormat format, bool depth,
                          int cameraIndex = 0) {
    const CameraLayout layout{640, 400, format, depth, 0};
    return joined(
        recorder::ffmpegRecordingCommand(recorder::cameraPipeOptions(settings, "/rec", layout, 30.0, cameraIndex)));
}

TEST(FfmpegCommand, CamerasWithTheDefaultSettings) {
    const RecordingSettings settings;
    // The final "-" sends the video to ffmpeg's standard output, and "-i -" takes the raw frames
    // from its standard input. With no file name to judge by, the container has to be named with
    // -f.
    EXPECT_EQ(cameraCommand(settings, orvanta::ColorFormat::GRAY, false),
              "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 -i - -an "
              "-pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -");
    // ffv1 is lossless, which depth needs: the lossy H.264 settings above would alter the measured
    // values.
    const std::string depthCodec = "-c:v ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
    // Sixteen-bit grey takes the lossless codec even without the depth flag and keeps its pixel
    // format in the output.
    EXPECT_EQ(cameraCommand(settings, orvanta::ColorFormat::GRAY16, false),
              "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray16le -s 640x400 -r 30 -i - "
              "-an -pix_fmt gray16le " +
                  depthCodec + " -f matroska -");
    // The depth flag alone is enough: eight-bit grey moves from H.264 to ffv1 and stays gray
    // instead of becoming yuv420p.
    EXPECT_EQ(cameraCommand(settings, orvanta::ColorFormat::GRAY, true),
              "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 -i - -an "
              "-pix_fmt gray " +
                  depthCodec + " -f matroska -");
    // Packed RGBA goes in as RGB.
    EXPECT_EQ(cameraCommand(settings, orvanta::ColorFormat::RGBA, false),
              "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt rgb24 -s 640x400 -r 30 -i - -an "
              "-pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -");
    // The file number is not the camera index: index 1 gives data2.
    EXPECT_EQ(
        recorder::cameraPipeOptions(settings, "/rec", {4, 2, orvanta::ColorFormat::GRAY, false, 0}, 30, 1).outputFile,
        "/rec/data2.mkv");
}

TEST(FfmpegCommand, SettingsChangeTheCommand) {
    RecordingSettings settings;
    // This replaces only the second -pix_fmt, the one for the output; the input stays gray16le
    // because it describes the bytes being sent.
    settings.outputPixelFormat = "gray";
    settings.videoExtension = "ts";
    // One switch changes two options: -nostats becomes -stats, and the log level goes from quiet
    // to warning.
    settings.pipe.ffmpegStatistics = true;
    EXPECT_EQ(cameraCommand(settings, orvanta::ColorFormat::GRAY16, true),
              "ffmpeg -y -hide_banner -stats -loglevel warning -f rawvideo -pix_fmt gray16le -s 640x400 -r 30 -i - "
              "-an -pix_fmt gray -c:v ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2 -f "
              "mpegts -");
    settings.videoExtension = "avi"; // unknown: no container, ffmpeg's default
    EXPECT_EQ(
        recorder::cameraPipeOptions(settings, "/rec", {4, 2, orvanta::ColorFormat::GRAY, false, 0}, 30, 0).container,
        "");
    // Encoded video has no raw pixel format to name, so the camera options refuse it with an
    // exception.
    EXPECT_THROW(
        recorder::cameraPipeOptions(settings, "/rec", {4, 2, orvanta::ColorFormat::ENCODED_H264, false, 0}, 30, 0),
        std::runtime_error);
}

TEST(FfmpegCommand, EncodedVideoIsCopiedIntoATransportStream) {
    FfmpegRecordingPipeOptions options;
    options.fps = 30;
    // The size is set, yet no -s or -pix_fmt may appear in the command: an H.264 stream carries
    // both itself, and its packets are copied, not encoded again.
    options.width = 640;
    options.height = 400;
    options.inputFormat = "h264";
    options.container = "mpegts";
    EXPECT_EQ(joined(recorder::ffmpegRecordingCommand(options)),
              "ffmpeg -y -hide_banner -nostats -loglevel quiet -f h264 -r 30 -i - -an -c copy -vsync passthrough "
              "-copyts -f mpegts -");
}

TEST(FfmpegCommand, WithoutTheWriteBufferTheFileIsOneArgument) {
    FfmpegRecordingPipeOptions options;
    options.inputFormat = "rawvideo";
    options.inputPixelFormat = "gray";
    options.width = 4;
    options.height = 2;
    options.fps = 29.97;
    options.codec = "ffv1";
    // Without the buffer ffmpeg writes the file itself, so the path takes the place of the final
    // "-". No container is set either, so there is no -f for the output.
    options.pipe.useWriteBuffer = false;
    // A quote and blanks in a folder name cannot add options.
    options.outputFile = "/tmp/a \"b\" -f null/data.mkv";
    const std::vector<std::string> argv = recorder::ffmpegRecordingCommand(options);
    // Comparing the last argument proves that the path was not split; the joined text below could
    // not show that.
    EXPECT_EQ(argv.back(), options.outputFile);
    EXPECT_EQ(joined(argv), "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 4x2 -r 29.97 "
                            "-i - -an -c:v ffv1 " +
                                options.outputFile);
}

TEST(FfmpegCommand, PreviewFramesBesideTheVideo) {
    FfmpegRecordingPipeOptions options;
    options.codec = "ffv1";
    options.pipe.useWriteBuffer = false;
    options.pipe.previewInterval = 10;
    options.pipe.previewScale = 0.5;
    options.outputFile = "/rec.d/data.mkv";
    std::vector<std::string> argv = recorder::ffmpegRecordingCommand(options);
    // The size is unsigned, so without this stop a short argv would make the index below wrap
    // round to a huge number.
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(argv[argv.size() - 3], "-vf");
    // The filter keeps frames 0, 10, 20 and so on, then renumbers their times to close the gaps.
    // The backslash before the comma stops ffmpeg from reading it as the start of the next filter.
    // The height -1 keeps the aspect ratio.
    EXPECT_EQ(argv[argv.size() - 2], "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1");
    EXPECT_EQ(argv.back(), "/rec.d/data_preview/%08d.png");
    // Cut at the last "." of the whole path, even inside a folder name.
    options.outputFile = "/rec.d/data";
    // At full size the scale step drops out of the filter chain, as the next check shows.
    options.pipe.previewScale = 1.0;
    argv = recorder::ffmpegRecordingCommand(options);
    EXPECT_EQ(argv[argv.size() - 2], "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB)");
    EXPECT_EQ(argv.back(), "/rec_preview/%08d.png");
    // Previews and the write buffer exclude each other, and the command is refused instead of one
    // setting being dropped.
    options.pipe.useWriteBuffer = true;
    EXPECT_THROW(recorder::ffmpegRecordingCommand(options), std::runtime_error);
}

TEST(FfmpegCommand, NumbersHaveSixSignificantDigits) {
    EXPECT_EQ(recorder::formatNumber(30), "30");
    EXPECT_EQ(recorder::formatNumber(29.97), "29.97");
    // The value is cut to six digits, while trailing zeros and a bare decimal point are left out,
    // so 30 stays "30".
    EXPECT_EQ(recorder::formatNumber(1.0 / 3.0), "0.333333");
}

} // namespace
