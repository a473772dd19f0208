#ifndef ORVANTA_TESTS_UTIL_ERROR_OF_H
#define ORVANTA_TESTS_UTIL_ERROR_OF_H

#include <exception>
#include <functional>
#include <string>

// The message of the exception the call throws, or "<no exception>".
inline std::string errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

#endif
