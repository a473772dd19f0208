#ifndef ORVANTA_ODOMETRY_FILTER_CONSTANT_TABLES_H
#define ORVANTA_ODOMETRY_FILTER_CONSTANT_TABLES_H

// Constant tables of the odometry, complete before any operation runs and
// read from any thread without locks. Look entries up with util::at so that a
// missing key fails with the standard out-of-range text.

#include <map>
#include <string>
#include <unordered_map>

namespace odometry {

// Filter-state block number -> three-letter name used in state printouts:
// 0 "POS", 1 "VEL", 2 "ORI", 3 "BGA", 4 "BAA", 5 "BMA", 6 "BAT", 7 "SFT", 8 "CAM".
extern const std::unordered_map<int, std::string> ekfVariableNames;

// Binary record layout of a FREAK feature folder, in Python struct format
// characters -> layout number: "64Bfffffii" 0 (descriptor, five floats, two
// int32), "64BfffBB" 1 (descriptor, three floats, two bytes).
extern const std::map<std::string, int> freakBinaryLayouts;

} // namespace odometry

#endif
