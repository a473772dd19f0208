/*
 * Finds what a recording folder offers: the video or image folder of a camera, the data file, and
 * the frame rate its frames lines imply. findFrameSource and frameSourceNames share the same name
 * helpers, so messages name the places that are searched. estimateFrameRate makes its own pass
 * over the data file with readLine and parses only a few of its lines. No state is kept between
 * calls.
 */
#include "replay/reader/recording_folder.h"

#include "replay/reader/line_field.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace replay {
namespace {

// The order is the order of preference. frameSourceNames builds its message from the same list, so
// an added extension appears there too.
constexpr const char *VIDEO_EXTENSIONS[] = {"ts", "mov", "avi", "mp4", "mkv", "bin"};

// A cheap text test that spares parsing each line; the word counts wherever it stands in the line.
bool isFramesLine(const std::string &line) { return line.size() >= 6 && line.find("frames") != std::string::npos; }

// The number and time of a frames line; nothing when the line does not give
// both as usable values (the reader reports such a line when it reaches it).
std::optional<std::pair<std::int32_t, double>> framesLineStamp(const std::string &line) {
    // The last argument makes malformed JSON come back as a discarded value instead of an
    // exception.
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    try {
        const Field root(value);
        return std::make_pair(root["number"].integer(), root["time"].number());
    } catch (const LineError &) {
        return std::nullopt;
    }
}

std::string videoBaseName(int cameraIndex) {
    // Camera 0 is "data" and camera 1 is "data2". Image folders are numbered from the start:
    // camera 0 is "frames1".
    return cameraIndex > 0 ? "data" + std::to_string(cameraIndex + 1) : "data";
}

std::string imageFolderName(int cameraIndex) { return "frames" + std::to_string(cameraIndex + 1); }

constexpr const char *FIRST_IMAGE = "00000000.png";

} // namespace

std::string findFrameSource(const std::string &folder, int cameraIndex, bool &isImageFolder) {
    // Set at once so that a caller's earlier value does not survive when a video or nothing is
    // found.
    isImageFolder = false;
    const std::string base = util::joinPath(folder, videoBaseName(cameraIndex));
    for (const char *extension : VIDEO_EXTENSIONS) {
        const std::string path = base + "." + extension;
        if (util::fileExists(path)) return path;
    }
    const std::string imageFolder = util::joinPath(folder, imageFolderName(cameraIndex));
    // Only the first image is looked for; a folder that lacks it does not count as a source.
    if (util::fileExists(util::joinPath(imageFolder, FIRST_IMAGE))) {
        isImageFolder = true;
        return imageFolder;
    }
    return "";
}

std::string frameSourceNames(int cameraIndex) {
    std::string extensions;
    for (const char *extension : VIDEO_EXTENSIONS)
        extensions += (extensions.empty() ? "" : "|") + std::string(extension);
    return videoBaseName(cameraIndex) + ".<" + extensions + "> or " + imageFolderName(cameraIndex) + "/" + FIRST_IMAGE;
}

void checkRecordingFolder(const std::string &folder) {
    if (!util::isDirectory(folder)) {
        if (util::fileExists(folder)) {
            throw std::runtime_error("Orvanta error: The recording `" + folder + "` is a file, not a folder.");
        }
        throw std::runtime_error("Orvanta error: The recording folder `" + folder + "` does not exist.");
    }
    if (!util::fileExists(util::joinPath(folder, "data.jsonl"))) {
        throw std::runtime_error("Orvanta error: `" + folder + "` is not a recording folder: it has no data.jsonl.");
    }
}

bool readLine(std::istream &stream, std::string &line) {
    if (!std::getline(stream, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool estimateFrameRate(const std::string &dataPath, double &rate) {
    // Stays -1 on each path that returns false.
    rate = -1;
    std::ifstream stream(dataPath);
    std::string line;
    std::string last;
    std::optional<std::pair<std::int32_t, double>> start;
    std::size_t framesLines = 0;
    while (readLine(stream, line)) {
        if (!isFramesLine(line)) continue;
        ++framesLines;
        // The first frames line may stand apart from the steady rate; an
        // unusable one is passed over.
        if (framesLines >= 2 && !start) start = framesLineStamp(line);
        // Only the text is kept, and it is parsed once after the loop. If that last frames line is
        // unusable the estimate fails; no earlier line is tried.
        last = line;
    }
    if (framesLines == 0) {
        util::warn("No frame data found in data.jsonl.");
        return false;
    }
    if (framesLines < 3 || !start) return false;
    const auto end = framesLineStamp(last);
    if (!end) return false;
    // Widened first, as the difference of two 32-bit numbers may not fit in 32 bits.
    const long long frames = static_cast<long long>(end->first) - start->first;
    const double seconds = end->second - start->second;
    // Refuses times that stand still or run backwards, and a start line that is also the last one
    // (0 frames).
    if (frames < 1 || !(seconds > 0)) return false;
    // Times a hair apart would give no usable rate.
    const double perSecond = std::round(double(frames) / seconds);
    if (!std::isfinite(perSecond)) return false;
    rate = perSecond;
    return true;
}

std::string findInFolderOrParent(const std::string &folder, const std::string &name) {
    for (const std::string &candidate :
         {util::joinPath(folder, name), util::joinPath(util::joinPath(util::stripTrailingSlash(folder), ".."), name)}) {
        if (util::fileExists(candidate)) return candidate;
    }
    return "";
}

} // namespace replay
