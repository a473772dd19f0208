#ifndef ORVANTA_MESSAGES_H
#define ORVANTA_MESSAGES_H

// The system's own lines on standard error, for code built on the shared
// library that reports the way the engine does (the camera plug-in).
// Messages are formatted printf-style into 256 characters.

#include "orvanta/export.h"

#include <string>

namespace orvanta {

// Writes "Orvanta ERROR: <message>\n" on standard error, then throws
// std::runtime_error("Orvanta " + message), with no "error: " in between.
[[noreturn]] ORVANTA_EXPORT void throwReportedError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "Orvanta WARN: " + message as one line on standard error.
ORVANTA_EXPORT void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "Orvanta ERROR: <message>\n" on standard error.
ORVANTA_EXPORT void printError(const std::string &message);

} // namespace orvanta

#endif
