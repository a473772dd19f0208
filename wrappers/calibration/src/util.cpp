/*
 * Independent, stateless string helpers for the calibration tool's dataset paths and numbered
 * names.
 */
#include "orvanta/calibration/util.h"

#include "util/base/error.h"
#include "util/io/file_util.h"

#include <cstdio>
#include <vector>

namespace orvanta {
namespace calibration {

bool isVideoFile(const Args &args) {
    static const char *const extensions[] = {"ts", "mov", "avi", "mp4", "mkv"};
    const std::string &path = args.dataset_path;
    for (const char *extension : extensions) {
        const std::string suffix = std::string(".") + extension;
        // The length test comes first because the unsigned subtraction would wrap for a path
        // shorter than the suffix. Case matters: clip.mp4 matches, clip.MP4 does not.
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

std::string joinPath(const std::string &folder, const std::string &name) {
    // An empty folder would otherwise turn a relative name into one at the file system's root.
    if (folder.empty()) util::throwReportedError("Cannot join string to empty path.");
    return util::stripTrailingSlash(folder) + "/" + name;
}

std::string formatString(const std::string &format, std::size_t a, std::size_t b) {
    // The format is the caller's own text, never user input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::snprintf(nullptr, 0, format.c_str(), a, b);
    if (length <= 0) return std::string();
    // The first pass only measured the text. The extra byte holds the terminating zero, which the
    // returned string leaves out.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), format.c_str(), a, b);
#pragma GCC diagnostic pop
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

} // namespace calibration
} // namespace orvanta
