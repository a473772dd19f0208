#ifndef ORVANTA_SLAM_MAP_LITTLE_ENDIAN_STREAM_H
#define ORVANTA_SLAM_MAP_LITTLE_ENDIAN_STREAM_H

// Field-by-field little-endian binary values on a stream's buffer, for the
// map file. Both sides pass the stream buffer fixed-size chunks (a virtual
// call per field costs more than the field) and remember the first failure;
// the reader also knows how many bytes the input still holds, so that a
// count read from the file can be checked before anything is allocated or
// looped over for it.

#include "util/math/se3.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

namespace slam {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;

class LittleEndianWriter {
public:
    explicit LittleEndianWriter(std::ostream &stream);
    // Flushes the chunk; marks the stream bad when any write failed.
    ~LittleEndianWriter();
    LittleEndianWriter(const LittleEndianWriter &) = delete;
    LittleEndianWriter &operator=(const LittleEndianWriter &) = delete;

    void int32(std::int32_t value);
    void byte(std::uint8_t value);
    void float32(float value);
    void float64(double value);
    void bytes(const std::uint8_t *data, std::size_t count);
    // 16 doubles: the homogeneous matrix, column by column.
    void pose(const util::SE3d &pose);
    // False once a write has failed or the stream was not good; a failed
    // write shows when its chunk is passed on.
    bool good() const { return !failed && stream.good(); }
    // Passes the last chunk on; good() afterwards.
    bool finish();

private:
    void flush();

    std::ostream &stream;
    std::streambuf *buffer;
    bool failed;
    std::size_t used = 0;
    std::array<unsigned char, CHUNK_BYTES> chunk;
};

class LittleEndianReader {
public:
    explicit LittleEndianReader(std::istream &stream);
    // Marks the stream failed when any read came up short, and gives back
    // what was fetched ahead but not read, where the stream can seek.
    ~LittleEndianReader();
    LittleEndianReader(const LittleEndianReader &) = delete;
    LittleEndianReader &operator=(const LittleEndianReader &) = delete;

    // Each returns false (and leaves the value unspecified) when the input
    // ends before the value.
    bool int32(std::int32_t &value);
    bool byte(std::uint8_t &value);
    bool float32(float &value);
    bool float64(double &value);
    bool bytes(std::uint8_t *data, std::size_t count);
    bool pose(util::SE3d &pose);
    // The 16 doubles of a pose as they stand, for checking before use.
    bool matrix(Eigen::Matrix4d &matrix);
    // True when `count` items of at least `bytesEach` bytes each can still be
    // in the input: a negative count, or one the rest of the input cannot
    // hold, is false. Without a known input size only the sign is checked.
    bool fits(std::int64_t count, std::uint64_t bytesEach) const;
    // How many items of a count that fits() accepted may be reserved ahead:
    // the count when the input's size is known, else 0 (grow as read).
    std::size_t reservable(std::int64_t count) const { return sizeKnown ? static_cast<std::size_t>(count) : 0; }
    bool good() const { return !failed; }

private:
    bool take(void *data, std::size_t count);

    std::istream &stream;
    std::streambuf *buffer;
    bool failed;
    bool sizeKnown;
    // Bytes after the last one read, fetched or not.
    std::uint64_t remaining;
    // The fetched chunk and the read position in it.
    std::size_t position = 0, fetched = 0;
    std::array<unsigned char, CHUNK_BYTES> chunk;
};

} // namespace slam

#endif
