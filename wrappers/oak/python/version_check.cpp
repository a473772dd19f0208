/*
 * Compares the running interpreter's version with the one the module was built for and words the
 * import error when they differ.
 */
#include "version_check.h"

#include <cstdio>

namespace orvanta_python {

std::string interpreterVersionMismatch(const std::string &builtFor, const std::string &interpreterVersion) {
    const std::size_t n = builtFor.size();
    // For builtFor "3.11", the version "3.11.4" passes because a dot follows the prefix.
    if (interpreterVersion.size() >= n && interpreterVersion.compare(0, n, builtFor) == 0) {
        // "3.1" must not accept "3.11": the next character may not continue the number.
        const bool numberEnds = interpreterVersion.size() == n || interpreterVersion[n] < '0' ||
                                interpreterVersion[n] > '9';
        if (numberEnds) return {};
    }
    const char *format = "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                         "incompatible: %s.";
    // The first snprintf call only measures; the second fills the string, its terminating zero
    // landing on the string's own.
    const int length = std::snprintf(nullptr, 0, format, builtFor.c_str(), interpreterVersion.c_str());
    std::string message(static_cast<std::size_t>(length), '\0');
    std::snprintf(message.data(), message.size() + 1, format, builtFor.c_str(), interpreterVersion.c_str());
    return message;
}

} // namespace orvanta_python
