#ifndef ORVANTA_UTIL_BASE_ERROR_TEXT_H
#define ORVANTA_UTIL_BASE_ERROR_TEXT_H

#include <string>

namespace util {

// The message without a leading "Orvanta error: ", for texts that carry a
// prefix of their own; other messages unchanged.
std::string withoutErrorPrefix(const std::string &message);

} // namespace util

#endif
