#ifndef ORVANTA_CALIBRATION_JSON_FILE_H
#define ORVANTA_CALIBRATION_JSON_FILE_H

// The calibration tool's JSON output files.

#include <nlohmann/json.hpp>

#include <string>

namespace orvanta {
namespace calibration {

// Writes the value with an indentation of 4 and a final newline, replacing the
// file. A file that cannot be opened, written or closed fails the tool's way
// with `errorFormat` (one %s: the path).
void writeJsonFile(const std::string &path, const nlohmann::json &value, const char *errorFormat);

} // namespace calibration
} // namespace orvanta

#endif
