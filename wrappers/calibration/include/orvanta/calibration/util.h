#ifndef ORVANTA_CALIBRATION_UTIL_H
#define ORVANTA_CALIBRATION_UTIL_H

// Small helpers shared by the calibration run and its datasets.

#include "orvanta/calibration/args.h"

#include <cstddef>
#include <string>

namespace orvanta {
namespace calibration {

// True when the dataset path ends in ".ts", ".mov", ".avi", ".mp4" or ".mkv"
// (case-sensitive).
bool isVideoFile(const Args &args);

// folder (without one trailing "/") + "/" + name. An empty folder fails with
// "Cannot join string to empty path.".
std::string joinPath(const std::string &folder, const std::string &name);

// printf-style formatting of two unsigned values, of any length.
std::string formatString(const std::string &format, std::size_t a, std::size_t b);

} // namespace calibration
} // namespace orvanta

#endif
