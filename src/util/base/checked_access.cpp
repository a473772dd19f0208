/*
 * Wraps the standard conversions and replaces their exception texts, keeping the types so that
 * callers can still tell malformed text from overflow.
 */
#include "util/base/checked_access.h"

namespace util {

double stod(const std::string &text, std::size_t *consumed) {
    try {
        // Trailing characters are no error: "12abc" gives 12, and only `consumed` reveals the
        // rest.
        return std::stod(text, consumed);
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument("invalid stod argument");
    } catch (const std::out_of_range &) {
        throw std::out_of_range("stod argument out of range");
    }
}

int stoi(const std::string &text, std::size_t *consumed) {
    try {
        return std::stoi(text, consumed);
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range &) {
        throw std::out_of_range("stoi argument out of range");
    }
}

} // namespace util
