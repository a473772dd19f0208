#include "util/base/error.h"
#include "util/base/error_text.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace util {
namespace {

std::string formatList(const char *format, va_list args) {
    char buffer[MESSAGE_BUFFER_SIZE];
    int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (written < 0) return std::string(format);
    return std::string(buffer);
}

} // namespace

std::string formatMessage(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatList(format, args);
    va_end(args);
    return message;
}

void throwError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatList(format, args);
    va_end(args);
    throw std::runtime_error("Orvanta error: " + message);
}

void throwInternalError(int code) { throw std::runtime_error("Orvanta error: x:" + std::to_string(code)); }

std::string withoutErrorPrefix(const std::string &message) {
    static const std::string prefix = "Orvanta error: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

} // namespace util

namespace orvanta {

void warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = util::formatList(format, args);
    va_end(args);
    if (message.empty() || message.back() != '\n') message += '\n';
    // One write per line so that lines from several threads do not interleave.
    std::fputs(("Orvanta WARN: " + message).c_str(), stderr);
}

void throwReportedError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = util::formatList(format, args);
    va_end(args);
    printError(message);
    throw std::runtime_error("Orvanta " + message);
}

void printError(const std::string &message) {
    // A failure's own text already carries the system's prefix; the line gets
    // one prefix, not "Orvanta ERROR: Orvanta error: ...".
    static const std::string failurePrefix = "Orvanta error: ";
    const bool prefixed = message.compare(0, failurePrefix.size(), failurePrefix) == 0;
    const std::string text = prefixed ? message.substr(failurePrefix.size()) : message;
    // One write per line so that lines from several threads do not interleave.
    std::fputs(("Orvanta ERROR: " + text + "\n").c_str(), stderr);
}

} // namespace orvanta
