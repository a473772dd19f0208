#ifndef ORVANTA_UTIL_BASE_DATA_WARNINGS_H
#define ORVANTA_UTIL_BASE_DATA_WARNINGS_H

// Warnings that the input data is implausible (a wrong unit, unordered
// times, a calibration that does not fit the images) are counted, so that a
// summary can say that outputs computed from such data are not to be trusted.

#include <cstdint>

namespace util {

// Counts one finding about the data; its warning is printed by the caller.
void countDataWarning();

// Findings counted in this process so far; a reader takes the difference
// between two readings.
std::uint64_t dataWarningCount();

} // namespace util

#endif
