#include "recorder/ffmpeg_recording_pipe.h"

#include "util/base/error.h"
#include "util/io/file_util.h"

#include <locale>
#include <sstream>

namespace recorder {
namespace {

void appendWords(std::vector<std::string> &argv, const std::string &text) {
    std::istringstream words(text);
    for (std::string word; words >> word;) argv.push_back(word);
}

// The preview folder sits beside the output file: its name cut at the last
// "." of the whole path, then "_preview".
std::string previewFolder(const std::string &outputFile) {
    const std::size_t dot = outputFile.rfind('.');
    return (dot == std::string::npos ? outputFile : outputFile.substr(0, dot)) + "_preview";
}

// Logging, then the raw input on standard input: format, pixel format (by
// the alpha rule), size and rate.
void appendInput(std::vector<std::string> &argv, const FfmpegRecordingPipeOptions &options) {
    std::string inputPixelFormat = options.inputPixelFormat;
    if (options.rowStride <= 0 && inputPixelFormat == "rgb32") inputPixelFormat = "rgb24";
    if (options.rowStride <= 0 && inputPixelFormat == "bgr32") inputPixelFormat = "bgr24";
    if (options.pipe.ffmpegStatistics) {
        argv.insert(argv.end(), {"-stats", "-loglevel", "warning"});
    } else {
        argv.insert(argv.end(), {"-nostats", "-loglevel", "quiet"});
    }
    if (!options.inputFormat.empty()) argv.insert(argv.end(), {"-f", options.inputFormat});
    if (!inputPixelFormat.empty()) argv.insert(argv.end(), {"-pix_fmt", inputPixelFormat});
    if (options.width != 0 && options.height != 0 && options.inputFormat != "h264") {
        argv.insert(argv.end(), {"-s", std::to_string(options.width) + "x" + std::to_string(options.height)});
    }
    if (options.fps > 0) argv.insert(argv.end(), {"-r", formatNumber(options.fps)});
    argv.insert(argv.end(), {"-i", "-", "-an"});
}

// The output pixel format and the codec, or a plain copy of the stream.
void appendEncoding(std::vector<std::string> &argv, const FfmpegRecordingPipeOptions &options) {
    if (!options.outputPixelFormat.empty()) argv.insert(argv.end(), {"-pix_fmt", options.outputPixelFormat});
    if (!options.codec.empty()) {
        argv.push_back("-c:v");
        appendWords(argv, options.codec);
    } else {
        argv.insert(argv.end(), {"-c", "copy", "-vsync", "passthrough", "-copyts"});
    }
}

// Every Nth frame also as a PNG, optionally scaled, into the preview folder.
void appendPreview(std::vector<std::string> &argv, const FfmpegRecordingPipeOptions &options) {
    const std::string folder = previewFolder(options.outputFile);
    std::string filter =
        "select=not(mod(n\\," + std::to_string(options.pipe.previewInterval) + ")),setpts=N/(FRAME_RATE*TB)";
    if (options.pipe.previewScale != 1.0) filter += ",scale=iw*" + formatNumber(options.pipe.previewScale) + ":-1";
    argv.insert(argv.end(), {"-vf", filter, folder + "/%08d.png"});
}

} // namespace

std::string formatNumber(double value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

std::vector<std::string> ffmpegRecordingCommand(const FfmpegRecordingPipeOptions &options) {
    std::vector<std::string> argv = {options.program, "-y", "-hide_banner"};
    appendInput(argv, options);
    appendEncoding(argv, options);
    if (options.pipe.useWriteBuffer) {
        argv.insert(argv.end(), {"-f", options.container.empty() ? "mpegts" : options.container, "-"});
        if (options.pipe.previewInterval > 0) {
            util::throwError("Preview generation is not supported in when using write buffer with ffmpeg.");
        }
        return argv;
    }
    // The file name is one argument, whatever characters it holds.
    if (!options.outputFile.empty()) argv.push_back(options.outputFile);
    if (options.pipe.previewInterval > 0) appendPreview(argv, options);
    return argv;
}

} // namespace recorder
