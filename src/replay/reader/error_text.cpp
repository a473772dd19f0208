/*
 * Skips a leading "Orvanta error: " by returning a pointer into the caller's own text, valid only
 * while that text lives.
 */
#include "replay/reader/error_text.h"

#include <cstring>

namespace replay {

const char *withoutErrorPrefix(const char *message) {
    static constexpr char PREFIX[] = "Orvanta error: ";
    constexpr std::size_t length = sizeof(PREFIX) - 1;
    return std::strncmp(message, PREFIX, length) == 0 ? message + length : message;
}

} // namespace replay
