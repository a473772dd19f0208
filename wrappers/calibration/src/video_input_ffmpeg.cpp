#include "orvanta/calibration/video_input_ffmpeg.h"

#include "util/base/error.h"
#include "util/io/process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace orvanta {
namespace calibration {
namespace {

// The probes' options; the path follows as the last argument.
const std::vector<std::string> FRAME_COUNT_OPTIONS = {
    "ffprobe", "-v",     "error", "-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets",
    "-of",     "csv=p=0"};
const std::vector<std::string> RESOLUTION_OPTIONS = {
    "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"};

std::string joinedWithBlanks(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

ExternalCommand probeCommand(const std::vector<std::string> &options, const std::string &videoPath) {
    ExternalCommand command;
    command.arguments = options;
    command.arguments.push_back(videoPathArgument(videoPath));
    command.text = joinedWithBlanks(options) + " \"" + videoPath + "\" 2>NUL";
    return command;
}

void requireProbe() {
    if (!isProgramAvailable("ffprobe")) util::throwReportedError("`ffmpeg` must be installed (looking for `ffprobe`).");
}

} // namespace

std::string videoPathArgument(const std::string &path) {
    if (path.empty() || path[0] != '-') return path;
    return (std::filesystem::current_path() / path).string();
}

ExternalCommand frameCountCommand(const std::string &videoPath) { return probeCommand(FRAME_COUNT_OPTIONS, videoPath); }

ExternalCommand resolutionCommand(const std::string &videoPath) { return probeCommand(RESOLUTION_OPTIONS, videoPath); }

ExternalCommand decodeCommand(const std::string &videoPath, const std::string &filter) {
    ExternalCommand command;
    command.arguments = {
        "ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet",  "-i", videoPathArgument(videoPath),
        "-f",     "rawvideo",     "-vcodec",  "rawvideo",  "-vsync", "0"};
    if (!filter.empty()) {
        command.arguments.push_back("-vf");
        command.arguments.push_back(filter);
    }
    for (const char *word : {"-pix_fmt", "rgb24", "-"}) command.arguments.push_back(word);

    const std::string filterOption = filter.empty() ? std::string() : " -vf \"" + filter + "\"";
    command.text = std::string("ffmpeg") + " -hide_banner" + " -nostats -loglevel quiet" + " -i " + "\"" + videoPath +
                   "\"" + " -f rawvideo -vcodec rawvideo -vsync 0" + filterOption + " -pix_fmt " + "rgb24" + " -";
    return command;
}

std::string runCommand(const std::vector<std::string> &arguments) {
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::DISCARD;
    streams.output = util::ChildProcess::Stream::PIPE;
    streams.discardErrors = true;
    int errorCode = 0;
    std::unique_ptr<util::ChildProcess> child = util::ChildProcess::tryStart(arguments, streams, errorCode);
    if (!child) {
        std::printf("popen() failed\n");
        return std::string();
    }
    std::string output;
    char buffer[4096];
    while (std::size_t count = child->read(buffer, sizeof(buffer))) output.append(buffer, count);
    child->wait();
    return output;
}

bool isProgramAvailable(const std::string &program) {
    // Every probe and decoder asks; starting the program each time would cost
    // as much as the probe itself. Only a found program is remembered, and only
    // for the same search path.
    static std::mutex mutex;
    static std::set<std::string> found;
    const char *searchPath = std::getenv("PATH");
    const std::string key = program + '\n' + (searchPath ? searchPath : "");
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (found.count(key)) return true;
    }
    if (!util::isCommandAvailable(program)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    found.insert(key);
    return true;
}

bool parseFrameCount(const std::string &output, std::size_t &count) {
    if (std::sscanf(output.c_str(), "%zu", &count) != 1) {
        std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n", output.c_str());
        return false;
    }
    return true;
}

bool parseResolution(const std::string &output, int &width, int &height) {
    if (std::sscanf(output.c_str(), "%dx%d", &width, &height) != 2) {
        std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n", output.c_str());
        return false;
    }
    return true;
}

bool probeFrameCount(const std::string &videoPath, std::size_t &count) {
    requireProbe();
    return parseFrameCount(runCommand(frameCountCommand(videoPath).arguments), count);
}

bool probeResolution(const std::string &videoPath, int &width, int &height) {
    requireProbe();
    // A dataset probes each video when it opens and again when it starts the
    // decoder; a probe costs a process start and a demuxer set-up. Only a
    // parsed answer is remembered, for the same file unchanged.
    static std::mutex mutex;
    static std::map<std::string, std::pair<int, int>> known;
    // Each call clears its own error code on success, so each gets its own.
    std::error_code sizeError, timeError;
    const auto size = std::filesystem::file_size(videoPath, sizeError);
    const auto changed = std::filesystem::last_write_time(videoPath, timeError);
    const std::string key = sizeError || timeError ? std::string()
                                                   : videoPath + '\n' + std::to_string(size) + '\n' +
                                                         std::to_string(changed.time_since_epoch().count());
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.find(key);
        if (found != known.end()) {
            width = found->second.first;
            height = found->second.second;
            return true;
        }
    }
    if (!parseResolution(runCommand(resolutionCommand(videoPath).arguments), width, height)) return false;
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        known[key] = {width, height};
    }
    return true;
}

FfmpegVideoInput::FfmpegVideoInput(const std::string &videoPath, const std::string &filter) {
    width = 0;
    height = 0;
    if (!probeResolution(videoPath, width, height) || width <= 0 || height <= 0) {
        util::throwReportedError("Failed to determine video resolution.");
    }
    opencvType = CV_8UC3;
    if (!isProgramAvailable("ffmpeg")) util::throwReportedError("`ffmpeg` must be installed.");

    util::ChildProcess::Streams streams;
    // ffmpeg reads keys from its standard input; it gets none.
    streams.input = util::ChildProcess::Stream::DISCARD;
    streams.output = util::ChildProcess::Stream::PIPE;
    streams.discardErrors = true;
    // Room for a whole frame: the decoder then works on the next frame while
    // this one is taken, and the decoders of several cameras read in turn do
    // not wait for each other.
    streams.outputPipeBytes = std::size_t(width) * std::size_t(height) * 3;
    int errorCode = 0;
    // A process that cannot start leaves no pipe: every read then fails.
    process = util::ChildProcess::tryStart(decodeCommand(videoPath, filter).arguments, streams, errorCode);
}

FfmpegVideoInput::~FfmpegVideoInput() = default;

bool FfmpegVideoInput::readFrame(cv::Mat &frame) {
    frame = cv::Mat(height, width, opencvType);
    if (!process) return false;
    const std::size_t size = frame.total() * frame.elemSize();
    std::size_t received = 0;
    while (received < size) {
        const std::size_t count = process->read(frame.data + received, size - received);
        if (count == 0) return false;
        received += count;
    }
    return true;
}

} // namespace calibration
} // namespace orvanta
