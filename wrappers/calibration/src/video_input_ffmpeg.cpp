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

ExternalCommand decodeCommand(const std::string &videoPath, const std::string &filter, VideoPixels pixels) {
    const bool gray = pixels == VideoPixels::GRAY;
    // A YUV4MPEG stream carries the frame size in its header; raw video
    // carries nothing but pixels.
    const std::string format = gray ? "yuv4mpegpipe" : "rawvideo";
    const std::string pixelFormat = gray ? "gray" : "rgb24";
    ExternalCommand command;
    command.arguments = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", videoPathArgument(videoPath),
                         "-f",     format};
    // The YUV4MPEG muxer takes the decoder's frames as they are.
    if (!gray) command.arguments.insert(command.arguments.end(), {"-vcodec", "rawvideo"});
    command.arguments.insert(command.arguments.end(), {"-vsync", "0"});
    if (!filter.empty()) {
        command.arguments.push_back("-vf");
        command.arguments.push_back(filter);
    }
    for (const std::string &word : {std::string("-pix_fmt"), pixelFormat, std::string("-")})
        command.arguments.push_back(word);

    const std::string filterOption = filter.empty() ? std::string() : " -vf \"" + filter + "\"";
    const std::string codecOption = gray ? std::string() : std::string(" -vcodec rawvideo");
    command.text = std::string("ffmpeg") + " -hide_banner" + " -nostats -loglevel quiet" + " -i " + "\"" + videoPath +
                   "\"" + " -f " + format + codecOption + " -vsync 0" + filterOption + " -pix_fmt " + pixelFormat +
                   " -";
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
    // Room for a whole frame: the decoder then works on the next frame while
    // this one is taken, and the decoders of several cameras read in turn do
    // not wait for each other.
    startDecoder(videoPath, filter, VideoPixels::RGB, std::size_t(width) * std::size_t(height) * 3);
    header = HeaderState::READ;
}

std::unique_ptr<FfmpegVideoInput> FfmpegVideoInput::startGray(const std::string &videoPath, const std::string &filter) {
    std::unique_ptr<FfmpegVideoInput> input(new FfmpegVideoInput());
    input->opencvType = CV_8UC1;
    input->streamFramed = true;
    // The size is not known before the header: room for a gray frame of up
    // to a megapixel, as the system allows.
    input->startDecoder(videoPath, filter, VideoPixels::GRAY, std::size_t(1) << 20);
    return input;
}

void FfmpegVideoInput::startDecoder(const std::string &videoPath, const std::string &filter, VideoPixels pixels,
                                    std::size_t pipeBytes) {
    if (!isProgramAvailable("ffmpeg")) util::throwReportedError("`ffmpeg` must be installed.");
    util::ChildProcess::Streams streams;
    // ffmpeg reads keys from its standard input; it gets none.
    streams.input = util::ChildProcess::Stream::DISCARD;
    streams.output = util::ChildProcess::Stream::PIPE;
    streams.discardErrors = true;
    streams.outputPipeBytes = pipeBytes;
    int errorCode = 0;
    // A process that cannot start leaves no pipe: every read then fails.
    process = util::ChildProcess::tryStart(decodeCommand(videoPath, filter, pixels).arguments, streams, errorCode);
}

FfmpegVideoInput::~FfmpegVideoInput() = default;

bool FfmpegVideoInput::readExactly(void *buffer, std::size_t size) {
    if (!process) return false;
    std::size_t received = 0;
    while (received < size) {
        const std::size_t count = process->read(static_cast<char *>(buffer) + received, size - received);
        if (count == 0) return false;
        received += count;
    }
    return true;
}

bool FfmpegVideoInput::readLine(std::string &line) {
    // Header lines are short; anything longer is not a YUV4MPEG stream.
    constexpr std::size_t LONGEST_LINE = 1024;
    char c = 0;
    while (line.size() < LONGEST_LINE && readExactly(&c, 1)) {
        if (c == '\n') return true;
        line.push_back(c);
    }
    return false;
}

bool FfmpegVideoInput::readStreamHeader() {
    if (header != HeaderState::UNREAD) return header == HeaderState::READ;
    header = HeaderState::FAILED;
    std::string line;
    if (!readLine(line) || line.rfind("YUV4MPEG2 ", 0) != 0) return false;
    int w = 0, h = 0;
    std::string colour;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        const std::string token = line.substr(start, end - start);
        start = end + 1;
        if (token.size() < 2) continue;
        const std::string value = token.substr(1);
        if (token[0] == 'W') w = std::atoi(value.c_str());
        if (token[0] == 'H') h = std::atoi(value.c_str());
        if (token[0] == 'C') colour = value;
    }
    // Bounds that keep width x height far inside the integer range.
    constexpr int LARGEST_SIDE = 1 << 15;
    if (colour != "mono" || w <= 0 || h <= 0 || w > LARGEST_SIDE || h > LARGEST_SIDE) return false;
    width = w;
    height = h;
    header = HeaderState::READ;
    return true;
}

bool FfmpegVideoInput::readFrame(cv::Mat &frame) {
    // A framed stream gives the size in its header and marks each frame; the
    // image is made after the header, which may be read here first.
    std::string line;
    const bool marked = !streamFramed || (readStreamHeader() && readLine(line) && line.rfind("FRAME", 0) == 0);
    frame = cv::Mat(height, width, opencvType);
    return marked && readExactly(frame.data, frame.total() * frame.elemSize());
}

} // namespace calibration
} // namespace orvanta
