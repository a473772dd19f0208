#ifndef ORVANTA_UTIL_IO_JSON_LINES_FILE_H
#define ORVANTA_UTIL_IO_JSON_LINES_FILE_H

// A debug file of JSON lines written while a session runs, from any thread.
// A failed write stops the file with one warning instead of ending the
// session: debug output must never cost the odometry.

#include <nlohmann/json_fwd.hpp>

#include <fstream>
#include <mutex>
#include <string>

namespace util {

class JsonLinesFile {
public:
    // `what` names the content in messages ("SLAM map views"). Throws
    // "Orvanta error: cannot write <what> to <path>: <cause>".
    JsonLinesFile(const std::string &path, const std::string &what);

    // One line, flushed.
    void write(const nlohmann::json &line);

private:
    const std::string path;
    const std::string what;
    std::ofstream stream;
    std::mutex lock;
    bool failed = false;
};

} // namespace util

#endif
