#ifndef ORVANTA_CALIBRATION_VIDEO_INPUT_FFMPEG_H
#define ORVANTA_CALIBRATION_VIDEO_INPUT_FFMPEG_H

// Video files read without linking a decoder: `ffprobe` tells the size and
// frame count, and an `ffmpeg` child process decodes raw RGB or gray frames
// into a pipe. Every program is started from an argument vector, never a shell, so a
// path or filter text reaches it verbatim whatever characters it holds; the
// equivalent command texts are kept for logs and messages.

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {
class ChildProcess;
}

namespace orvanta {
namespace calibration {

// One external program run: its arguments and the command text it stands for.
struct ExternalCommand {
    std::vector<std::string> arguments;
    std::string text;
};

// A path the programs cannot take for an option: a relative path starting
// with "-" becomes absolute.
std::string videoPathArgument(const std::string &path);

ExternalCommand frameCountCommand(const std::string &videoPath);
ExternalCommand resolutionCommand(const std::string &videoPath);
// What a decoder delivers. RGB: raw frames, their size probed beforehand.
// GRAY: one 8-bit channel (ffmpeg's luma, no colour conversion on the way)
// in a YUV4MPEG stream, whose header tells the size, so no probe is needed.
enum class VideoPixels { RGB, GRAY };

ExternalCommand decodeCommand(const std::string &videoPath, const std::string &filter,
                              VideoPixels pixels = VideoPixels::RGB);

// Runs the program and returns its standard output (its errors are
// discarded). When it cannot start, prints "popen() failed\n" and returns "".
std::string runCommand(const std::vector<std::string> &arguments);

// True when `program -version` runs and exits with status 0 (a success is
// remembered for the same search path).
bool isProgramAvailable(const std::string &program);

// Parsers of the probes' output; on failure they print their line and return
// false (values already parsed stay written).
bool parseFrameCount(const std::string &output, std::size_t &count);
bool parseResolution(const std::string &output, int &width, int &height);

// Probes with `ffprobe`. Fail with "`ffmpeg` must be installed (looking for
// `ffprobe`)." when it is missing.
bool probeFrameCount(const std::string &videoPath, std::size_t &count);
bool probeResolution(const std::string &videoPath, int &width, int &height);

// One running `ffmpeg` decoding a video into 8-bit RGB or gray frames.
class FfmpegVideoInput {
public:
    // RGB frames. Fails with "Failed to determine video resolution." or
    // "`ffmpeg` must be installed.".
    FfmpegVideoInput(const std::string &videoPath, const std::string &filter);
    // Gray frames. Starts `ffmpeg` and returns at once, so that several
    // videos start decoding side by side; the size is known after
    // readStreamHeader(). Fails with "`ffmpeg` must be installed.".
    static std::unique_ptr<FfmpegVideoInput> startGray(const std::string &videoPath, const std::string &filter);
    // Closes the pipe and waits for `ffmpeg` to end.
    ~FfmpegVideoInput();
    FfmpegVideoInput(const FfmpegVideoInput &) = delete;
    FfmpegVideoInput &operator=(const FfmpegVideoInput &) = delete;

    // Gray frames: waits for the stream header and sets width and height;
    // false when the video cannot be decoded (unreadable, no video stream).
    // Repeated calls answer the first one's result.
    bool readStreamHeader();

    // The next frame as a fresh height x width image of opencvType (CV_8UC3:
    // red, green, blue; CV_8UC1: gray); false at the end of the video or when
    // the process is broken.
    bool readFrame(cv::Mat &frame);

    int width = 0;
    int height = 0;
    int opencvType = CV_8UC3;

private:
    FfmpegVideoInput() = default;
    void startDecoder(const std::string &videoPath, const std::string &filter, VideoPixels pixels,
                      std::size_t pipeBytes);
    bool readExactly(void *buffer, std::size_t size);
    // Appends the stream's bytes to `line` up to its line end (not kept).
    bool readLine(std::string &line);

    std::unique_ptr<util::ChildProcess> process;
    bool streamFramed = false; // frames come as a YUV4MPEG stream
    enum class HeaderState { UNREAD, READ, FAILED } header = HeaderState::UNREAD;
};

} // namespace calibration
} // namespace orvanta

#endif
