/*
 * Asks ffprobe about a video, one child process per question, and turns its text answers into
 * values. Each probe function sets the arguments, runProbe() collects the output and the matching
 * parser reads it. Only a program that cannot be started throws; an answer that cannot be parsed
 * gives a warning and 0 or false.
 */
#include "replay/video/ffmpeg_probe.h"

#include "util/base/error.h"
#include "util/io/process.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace replay {
namespace {

// ffprobe's standard output; its error output is thrown away.
std::string runProbe(std::vector<std::string> argv, const std::string &path) {
    argv.insert(argv.begin(), "ffprobe");
    // The path goes last, after the options, in a form that cannot be taken for an option itself.
    argv.push_back(fileArgument(path));
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::DISCARD;
    streams.output = util::ChildProcess::Stream::PIPE;
    streams.discardErrors = true;
    int errorCode = 0;
    // A program that cannot be started is not installed; no separate
    // "-version" run is needed to tell.
    std::unique_ptr<util::ChildProcess> child = util::ChildProcess::tryStart(argv, streams, errorCode);
    if (!child) util::throwError("`ffmpeg` must be installed.");
    std::string output;
    char buffer[4096];
    while (std::size_t count = child->read(buffer, sizeof(buffer))) output.append(buffer, count);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit. A failed probe is noticed only by its unusable output.
    child->wait();
    return output;
}

} // namespace

std::string fileArgument(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    const std::size_t colon = path.find(':');
    // With no slash, find() gives npos, the largest value, so "a:b.mp4" is prefixed. In
    // "dir/a:b.mp4" the slash at 3 precedes the colon at 5, and the path stays as it is.
    const bool looksLikeProtocol = colon != std::string::npos && colon < path.find('/');
    if (path[0] == '-' || looksLikeProtocol) return "./" + path;
    return path;
}

// Each name returned here needs a row in the reader's PIXEL_FORMATS table, or opening the video
// throws.
std::string outputPixelFormat(const std::string &source, bool color) {
    if (source == "rgb32" || source == "gray16le" || source == "gray") return source;
    return color ? "rgb24" : "gray";
}

double parseFrameRate(const std::string &text) {
    int numerator = 0;
    int denominator = 0;
    // "0/0" (no rate known) would give a rate that is not a number.
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) == 2 && denominator != 0) {
        // Converted before dividing to keep the fraction: "30000/1001" gives about 29.97.
        const double rate = double(numerator) / double(denominator);
        if (std::isfinite(rate)) return rate;
    }
    util::warn("Failed to extract fps information from video. fpsText: %s", text.c_str());
    return 0;
}

// Use the sizes only after true: a text of "1920" sets width and still returns false.
bool parseResolution(const std::string &text, int &width, int &height) {
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2) return true;
    util::warn("Failed to extract resolution information from video. resolutionText: %s", text.c_str());
    return false;
}

bool parsePixelFormat(const std::string &text, std::string &format) {
    std::istringstream words(text);
    // Extraction skips white space, so the newline ending ffprobe's answer is left out and an
    // empty answer fails.
    if (words >> format) return true;
    util::warn("Failed to extract pixel format information from video.");
    return false;
}

double probeVideoFps(const std::string &path) {
    // "v" selects every video stream, but the parser reads only the first rate printed.
    return parseFrameRate(runProbe({"-v", "error", "-select_streams", "v", "-of", "default=noprint_wrappers=1:nokey=1",
                                    "-show_entries", "stream=avg_frame_rate"},
                                   path));
}

bool probeVideoResolution(const std::string &path, int &width, int &height) {
    return parseResolution(runProbe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                     "-of", "csv=s=x:p=0"},
                                    path),
                           width, height);
}

bool probeVideoPixelFormat(const std::string &path, std::string &format) {
    return parsePixelFormat(
        runProbe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=s=x:p=0"},
                 path),
        format);
}

} // namespace replay
