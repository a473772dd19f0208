#ifndef ORVANTA_UTIL_BASE_ERROR_BOUNDARY_H
#define ORVANTA_UTIL_BASE_ERROR_BOUNDARY_H

// Where the library meets its caller, every failure is a std::runtime_error
// with the "Orvanta error: " prefix. Exceptions of the libraries underneath
// (OpenCV, YAML, JSON, the standard library) are turned into one that names
// the call; the system's own errors pass unchanged.

#include "util/base/error.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace util {

// True for an exception that already carries the system's prefix.
bool isOwnError(const std::exception &error);

// Rethrows the exception being handled as the system's own, naming `call`.
// Only from inside a catch block.
[[noreturn]] void rethrowAsOwnError(const char *call);

template <class Action>
decltype(auto) translateErrors(const char *call, Action &&action) {
    try {
        return std::forward<Action>(action)();
    } catch (...) {
        rethrowAsOwnError(call);
    }
}

} // namespace util

#endif
