// Video frames through an ffmpeg child process that writes raw frames of a
// fixed size to a pipe. The stream's rate, size and pixel format come from
// ffprobe, or for a raw ".bin" stream from its JSON side file. Both programs
// are started from argument vectors, never through a shell, so that paths and
// filter texts reach them verbatim.

#include "replay/video/ffmpeg_probe.h"
#include "replay/video/video_input.h"
#include "util/base/error.h"
#include "util/io/file_util.h"
#include "util/io/process.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace replay {
namespace {

// Ties ffmpeg's name for a format to the public colour format and the OpenCV type. The type must
// have the same bytes per pixel as ffmpeg writes, because read() derives the frame's byte count
// from it.
struct PixelFormat {
    const char *name;
    orvanta::ColorFormat colorFormat;
    int imageType;
};

constexpr PixelFormat PIXEL_FORMATS[] = {
    {"rgb24", orvanta::ColorFormat::RGB, CV_8UC3},
    {"rgb32", orvanta::ColorFormat::RGBA, CV_8UC4},
    {"gray16le", orvanta::ColorFormat::GRAY16, CV_16UC1},
    {"gray", orvanta::ColorFormat::GRAY, CV_8UC1},
};

const PixelFormat &pixelFormatOf(const std::string &name) {
    for (const PixelFormat &format : PIXEL_FORMATS) {
        if (name == format.name) return format;
    }
    // Reached only if outputPixelFormat() returns a name that has no row in the table.
    util::throwInternalError(67);
}

struct StreamInfo {
    int width = 0;
    int height = 0;
    double fps = 0;
    std::string pixelFormat;
    // Options ffmpeg needs before the input; they stay empty for files that describe themselves.
    std::vector<std::string> inputOptions;
};

// A raw stream: its side file, else the calibrated size as grey at 30 fps.
StreamInfo rawStreamInfo(const VideoInput::Settings &settings) {
    StreamInfo info;
    // The suffix is appended, not swapped: "video.bin" has the side file "video.bin.json".
    const std::string sideFile = settings.path + ".json";
    if (util::fileExists(sideFile)) {
        try {
            const nlohmann::json json = nlohmann::json::parse(util::readFile(sideFile));
            for (const char *key : {"width", "height", "fps", "pixelFormat"}) {
                if (!json.is_object() || !json.contains(key)) {
                    util::throwError("%s: Missing field `%s`.", sideFile.c_str(), key);
                }
            }
            info.width = json["width"].get<int>();
            info.height = json["height"].get<int>();
            info.fps = json["fps"].get<double>();
            info.pixelFormat = json["pixelFormat"].get<std::string>();
        } catch (const nlohmann::json::exception &e) {
            // Covers both text that is not JSON and fields of the wrong type, naming the side file
            // in the error.
            util::throwError("%s: %s", sideFile.c_str(), e.what());
        }
    } else {
        info.width = settings.imageWidth;
        info.height = settings.imageHeight;
        // Only the fallback size is tested here; a size from the side file meets the constructor's
        // assertion.
        if (info.width < 1 || info.height < 1) {
            util::throwError("Could not determine video dimensions for `%s`. Add `imageWidth` and `imageHeight` fields "
                             "to calibration.json.",
                             settings.path.c_str());
        }
        info.fps = 30.0;
        info.pixelFormat = "gray";
    }
    // Raw data has no header, so ffmpeg must be told how to cut it into frames, for example "gray"
    // and "640x480" for 307200 bytes each.
    info.inputOptions = {"-f",
                         "rawvideo",
                         "-pixel_format",
                         info.pixelFormat,
                         "-video_size",
                         std::to_string(info.width) + "x" + std::to_string(info.height)};
    return info;
}

class FFMpegReader : public Reader {
public:
    // When the size or pixel format cannot be probed, the constructor returns early and leaves
    // child null, so isOpen() and read() give false. An unknown frame rate does not stop the
    // opening.
    explicit FFMpegReader(const VideoInput::Settings &settings) {
        StreamInfo info;
        if (util::splitExtension(settings.path) == "bin") {
            info = rawStreamInfo(settings);
        } else {
            info.fps = probeVideoFps(settings.path);
            if (!probeVideoResolution(settings.path, info.width, info.height)) return;
            if (!probeVideoPixelFormat(settings.path, info.pixelFormat)) return;
        }
        ORVANTA_ASSERT(info.width >= 1 && info.height >= 1, 66);
        width = info.width;
        height = info.height;
        fpsValue = info.fps;
        // This is the format ffmpeg converts to, not the source's own: a "yuv420p" video without
        // colour is read as "gray", one byte per pixel. It must be set before start(), which
        // passes it on.
        pixelFormat = outputPixelFormat(info.pixelFormat, settings.color);
        const PixelFormat &format = pixelFormatOf(pixelFormat);
        imageType = format.imageType;
        frameColorFormat = static_cast<int>(format.colorFormat);
        start(settings, info.inputOptions);
    }

    bool read(cv::Mat &image) override {
        if (!child) return false;
        // A buffer that already has this size and type is kept, and its old pixels are
        // overwritten.
        image.create(height, width, imageType);
        auto *data = static_cast<std::uint8_t *>(image.data);
        const std::size_t size = image.total() * image.elemSize();
        std::size_t done = 0;
        // A pipe may deliver a frame in several pieces, so reading goes on until it is full. At
        // 640x480 in "rgb24" that is 921600 bytes.
        while (done < size) {
            const std::size_t count = child->read(data + done, size - done);
            // The stream has ended; a partly filled last frame is reported as no frame, though the
            // image may already have changed.
            if (count == 0) return false;
            done += count;
        }
        return true;
    }

    bool isOpen() override { return child != nullptr; }

    void resolution(int &w, int &h) override {
        w = width;
        h = height;
    }

    // Returns true even when the probe found no rate; the value is then 0.
    bool fps(double &fps) override {
        fps = fpsValue;
        return true;
    }

    bool colorFormat(int &colorFormat) override {
        colorFormat = frameColorFormat;
        return true;
    }

private:
    void start(const VideoInput::Settings &settings, const std::vector<std::string> &inputOptions) {
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner"};
        if (settings.verbose) {
            argv.insert(argv.end(), {"-stats", "-loglevel", "verbose"});
        } else {
            argv.insert(argv.end(), {"-nostats", "-loglevel", "quiet"});
        }
        // ffmpeg applies options to the next file named, so the input options must stand before
        // "-i" and the output options after it.
        argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
        // "-vsync 0" passes frames through without repeating or dropping any to even out the rate,
        // which keeps the frame count in step with the source.
        argv.insert(argv.end(),
                    {"-i", fileArgument(settings.path), "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0"});
        // The filter must keep the frame size, because read() counts bytes from the size found
        // before filtering.
        if (!settings.videoFilter.empty()) argv.insert(argv.end(), {"-vf", settings.videoFilter});
        // The closing "-" sends the frames to standard output, the pipe that read() empties.
        argv.insert(argv.end(), {"-pix_fmt", pixelFormat, "-"});
        util::ChildProcess::Streams streams;
        streams.input = util::ChildProcess::Stream::DISCARD;
        streams.output = util::ChildProcess::Stream::PIPE;
        int errorCode = 0;
        child = util::ChildProcess::tryStart(argv, streams, errorCode);
        if (!child) util::throwError("This video input requires `ffmpeg` to be installed.");
    }

    int width = 0;
    int height = 0;
    double fpsValue = 0;
    // Null as long as no ffmpeg process has been started, which is what isOpen() tests.
    std::unique_ptr<util::ChildProcess> child;
    std::string pixelFormat;
    int imageType = CV_8UC1;
    int frameColorFormat = 0;
};

} // namespace

} // namespace replay

// The reader may come back not open, so callers need to check isOpen(); a missing ffmpeg throws
// instead.
std::unique_ptr<Reader> createFFMpegReader(const VideoInput::Settings &settings) {
    return std::make_unique<replay::FFMpegReader>(settings);
}
