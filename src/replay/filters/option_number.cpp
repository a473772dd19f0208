/*
 * Turns one option token into a double, or throws naming the option.
 */
#include "replay/filters/option_number.h"

#include "util/base/error.h"

#include <cerrno>
#include <cstdlib>

namespace replay {

double optionNumber(const std::string &token, const char *option) {
    const char *begin = token.c_str();
    char *end = nullptr;
    // strtod never clears errno, so a stale ERANGE would fail a good token.
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (token.empty() || end != begin + token.size() || errno == ERANGE) {
        util::throwError("Failed parsing -%s value `%s`. Expected a number.", option, token.c_str());
    }
    return value;
}

} // namespace replay
