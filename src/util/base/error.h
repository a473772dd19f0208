#ifndef ORVANTA_UTIL_BASE_ERROR_H
#define ORVANTA_UTIL_BASE_ERROR_H

// The system's own messages: failures thrown as std::runtime_error with the
// "Orvanta error: " prefix, broken invariants as "Orvanta error: x:<code>"
// (the code is chosen at the call site so that it stays stable), warnings and
// error lines on standard error.

#include "orvanta/messages.h"

#include <atomic>
#include <cstdint>
#include <string>

#define ORVANTA_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

namespace util {

// Messages are formatted into a buffer of this size (longer ones are cut).
constexpr std::size_t MESSAGE_BUFFER_SIZE = 256;

// printf-style formatting into a 256-character buffer.
std::string formatMessage(const char *format, ...) ORVANTA_PRINTF_FORMAT(1, 2);

// Throws std::runtime_error("Orvanta error: " + formatted message).
[[noreturn]] void throwError(const char *format, ...) ORVANTA_PRINTF_FORMAT(1, 2);

// Throws std::runtime_error("Orvanta error: x:" + code).
[[noreturn]] void throwInternalError(int code);

// Warnings, error lines and the DepthAI plug-in's and the calibration tool's
// failures (see orvanta/messages.h). The library exports them, so that the
// plug-in, which links it, reports through the same code.
using orvanta::printError;
using orvanta::throwReportedError;
using orvanta::warn;

// Counts occurrences of one warning and lets only every Nth through
// (the 1st, the N+1st, ...). Safe to share between threads.
class WarnEveryN {
public:
    explicit WarnEveryN(std::uint64_t n) : n(n == 0 ? 1 : n) {}
    // True when this occurrence should be printed.
    bool due() { return count.fetch_add(1, std::memory_order_relaxed) % n == 0; }
    std::uint64_t occurrences() const { return count.load(std::memory_order_relaxed); }

private:
    const std::uint64_t n;
    std::atomic<std::uint64_t> count{0};
};

} // namespace util

// A broken internal invariant: "Orvanta error: x:<code>".
#define ORVANTA_ASSERT(condition, code)                                                                                \
    do {                                                                                                               \
        if (!(condition)) ::util::throwInternalError(code);                                                            \
    } while (false)

// Warns on the 1st, (N+1)st, ... occurrence at this call site.
#define ORVANTA_WARN_EVERY_N(n, ...)                                                                                   \
    do {                                                                                                               \
        static ::util::WarnEveryN orvantaWarnCounter_(n);                                                              \
        if (orvantaWarnCounter_.due()) ::util::warn(__VA_ARGS__);                                                      \
    } while (false)

#endif
