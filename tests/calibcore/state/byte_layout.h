/*
 * Builds the byte string a cache file should hold and reads a real file back as raw bytes, so that
 * a test can compare the two directly.
 */
#ifndef ORVANTA_TESTS_CALIBCORE_STATE_BYTE_LAYOUT_H
#define ORVANTA_TESTS_CALIBCORE_STATE_BYTE_LAYOUT_H

// Expected cache bytes, written value by value in little-endian order.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace calibcore_test {

class Bytes {
public:
    // The argument's type sets the width, so callers cast: std::uint64_t(1) appends eight bytes, a
    // plain 40 four.
    template <class T>
    Bytes &operator<<(T value) {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        text.append(raw, sizeof(T));
        return *this;
    }
    std::string text;
};

inline std::string fileBytes(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

} // namespace calibcore_test

#endif
