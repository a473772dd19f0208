#ifndef ORVANTA_CALIBCORE_CALIBRATION_BINARY_CACHE_READER_H
#define ORVANTA_CALIBCORE_CALIBRATION_BINARY_CACHE_READER_H

// Bounds checks shared by the cache readers: a count read from a file must
// fit in what is left of it before anything is allocated for it.

#include <cereal/archives/binary.hpp>

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>

namespace calibcore {

// Thrown by the cache readers for a file that cannot be the cache it claims.
struct BadCacheFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class BinaryCacheReader {
public:
    explicit BinaryCacheReader(std::istream &stream) : stream(stream), archive(stream) {
        const std::streampos start = stream.tellg();
        stream.seekg(0, std::ios::end);
        end = stream.tellg();
        stream.seekg(start);
    }

    template <class T>
    T read() {
        T value{};
        if (remaining() < sizeof(T)) throw BadCacheFile("the file ends early");
        archive(value);
        return value;
    }

    // A count of elements of element_size bytes each that must fit in the
    // rest of the file.
    std::uint64_t readCount(std::size_t element_size) {
        const auto count = read<std::uint64_t>();
        if (element_size > 0 && count > remaining() / element_size) {
            throw BadCacheFile("a count does not fit in the file");
        }
        return count;
    }

private:
    std::uint64_t remaining() {
        const std::streampos here = stream.tellg();
        if (here < 0 || end < here) return 0;
        return static_cast<std::uint64_t>(end - here);
    }

    std::istream &stream;
    cereal::BinaryInputArchive archive;
    std::streampos end;
};

} // namespace calibcore

#endif
