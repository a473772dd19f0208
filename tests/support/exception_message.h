#ifndef ORVANTA_TESTS_SUPPORT_EXCEPTION_MESSAGE_H
#define ORVANTA_TESTS_SUPPORT_EXCEPTION_MESSAGE_H

#include <exception>
#include <functional>
#include <string>

// Message of the exception of type E that `action` throws, or a marker that
// says which other exception, or none, came out instead.
template <class E>
std::string messageOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const E &error) {
        return error.what();
    } catch (const std::exception &error) {
        return std::string("<other exception: ") + error.what() + ">";
    }
    return "<no exception>";
}

// The message of whatever standard exception the call throws, or "<no exception>".
inline std::string errorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "<no exception>";
}

#endif
