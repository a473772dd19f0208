#ifndef ORVANTA_FUZZ_FUZZ_INPUT_H
#define ORVANTA_FUZZ_FUZZ_INPUT_H

// What every fuzz target shares: the input as text, and the rule that only
// the system's own errors may leave the code under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzz {

inline std::string textOf(const std::uint8_t *data, std::size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

// Splits at each occurrence of `separator`.
inline std::vector<std::string> split(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// A public call may only fail with "Orvanta error: ..."; anything else is a
// finding, reported the way the fuzzer reports a crash.
template <class Action>
void expectOwnErrorsOnly(Action &&action) {
    try {
        action();
    } catch (const std::runtime_error &error) {
        if (std::strncmp(error.what(), "Orvanta error: ", 15) == 0) return;
        std::fprintf(stderr, "foreign std::runtime_error: %s\n", error.what());
        std::abort();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "foreign exception: %s\n", error.what());
        std::abort();
    }
}

// Internal components may report bad input with any standard exception.
template <class Action>
void allowStandardErrors(Action &&action) {
    try {
        action();
    } catch (const std::exception &) {
    }
}

} // namespace fuzz

#endif
