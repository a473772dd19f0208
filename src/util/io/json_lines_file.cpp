/*
 * Truncates the file on opening, then appends one JSON document per call under a mutex until a
 * write fails.
 */
#include "util/io/json_lines_file.h"

#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace util {

JsonLinesFile::JsonLinesFile(const std::string &path, const std::string &what)
    : path(path), what(what), stream(path, std::ios::trunc) {
    if (!stream) throwError("cannot write %s to %s: %s", what.c_str(), path.c_str(), std::strerror(errno));
}

void JsonLinesFile::write(const nlohmann::json &line) {
    // Serialised before locking, so threads wait only for the file; text and newline go out
    // together.
    const std::string text = line.dump() + "\n";
    std::lock_guard<std::mutex> guard(lock);
    if (failed) return;
    stream << text;
    stream.flush();
    if (!stream) {
        failed = true;
        warn("Stopped writing %s to %s: the write failed.", what.c_str(), path.c_str());
    }
}

} // namespace util
