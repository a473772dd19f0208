#ifndef ORVANTA_CALIBRATION_PATTERN_SETUP_H
#define ORVANTA_CALIBRATION_PATTERN_SETUP_H

// Which calibration target the run looks for: a definition file, or a pattern
// type text with a size, turned into the target's JSON definition.

#include "orvanta/calibration/args.h"

#include <string>

namespace orvanta {
namespace calibration {

// Fills `args.pattern_json` or fails the tool's way. A one-camera dataset
// without IMU data (or already visual-only) may omit the size: it then gets
// 0.05 m and the run becomes visual-only.
void setupPattern(Args &args, bool singleCamera, bool hasImu);

// The definition text of "aprilgrid-NxM", "checkerboard-NxM" or
// "circlegrid-NxM" with the given size; empty when the type is not one of them.
std::string patternJsonFromType(const std::string &patternType, float tagSize);

// The whole file into `out`; false (and `out` untouched) when it cannot be
// opened.
bool readTextFile(const std::string &path, std::string &out);

} // namespace calibration
} // namespace orvanta

#endif
