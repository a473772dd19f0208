/*
 * Turns integers, floats, doubles and poses into little-endian bytes and back, through a chunk
 * that sits between the caller and the stream's buffer. Writes all go through bytes(), which fills
 * the chunk and lets flush() pass it on; reads all go through take(), which refills the chunk when
 * it is used up. The first failure sticks and turns later calls into no-ops, and the stream itself
 * hears of it only in the destructor. The stream must therefore outlive both objects, and while
 * either lives its own position differs from the logical one.
 */
#include "slam/map/little_endian_stream.h"

#include <Eigen/Core>

#include <algorithm>
#include <cstring>
#include <limits>

namespace slam {
namespace {

// Values are kept as their little-endian bytes whatever the host order.
template <class Unsigned>
void toLittleEndian(Unsigned bits, unsigned char *out) {
    // Lowest byte first: 0x01020304 becomes 04 03 02 01. Shifting the value, not reading its
    // memory, makes the result independent of the host.
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

template <class Unsigned>
Unsigned fromLittleEndian(const unsigned char *in) {
    Unsigned bits = 0;
    // The cast comes before the shift because a plain byte would be promoted to int, too narrow
    // for the shifts up to 56 that a 64-bit value needs.
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) bits |= static_cast<Unsigned>(in[i]) << (8 * i);
    return bits;
}

template <class Unsigned, class Value>
Unsigned bitsOf(Value value) {
    static_assert(sizeof(Unsigned) == sizeof(Value), "same width");
    Unsigned bits;
    // Copying the bytes keeps the exact bit pattern and avoids the undefined behaviour of reading
    // a float through an integer pointer.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

template <class Value, class Unsigned>
Value valueOf(Unsigned bits) {
    static_assert(sizeof(Unsigned) == sizeof(Value), "same width");
    Value value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// `failed` reads `buffer`, so it has to stay declared after it in the class.
LittleEndianWriter::LittleEndianWriter(std::ostream &stream)
    : stream(stream), buffer(stream.rdbuf()), failed(!stream.good() || buffer == nullptr) {}

LittleEndianWriter::~LittleEndianWriter() {
    // Flushed before the test, since a failure of the last chunk shows only here.
    flush();
    if (failed) stream.setstate(std::ios::badbit);
}

void LittleEndianWriter::flush() {
    if (!failed && used > 0) {
        const auto written =
            buffer->sputn(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(used));
        if (written != static_cast<std::streamsize>(used)) failed = true;
    }
    // Reset after a failure too, so a chunk is never passed on twice.
    used = 0;
}

void LittleEndianWriter::bytes(const std::uint8_t *data, std::size_t count) {
    if (failed) return;
    while (count > 0) {
        // A full chunk waits for the next byte or for finish(). With 65530 bytes used, a 10-byte
        // write copies 6, flushes, then copies the other 4.
        if (used == chunk.size()) flush();
        if (failed) return;
        const std::size_t part = std::min(count, chunk.size() - used);
        std::memcpy(chunk.data() + used, data, part);
        used += part;
        data += part;
        count -= part;
    }
}

void LittleEndianWriter::int32(std::int32_t value) {
    unsigned char out[4];
    toLittleEndian(static_cast<std::uint32_t>(value), out);
    bytes(out, sizeof out);
}

void LittleEndianWriter::byte(std::uint8_t value) { bytes(&value, 1); }

void LittleEndianWriter::float32(float value) {
    unsigned char out[4];
    toLittleEndian(bitsOf<std::uint32_t>(value), out);
    bytes(out, sizeof out);
}

void LittleEndianWriter::float64(double value) {
    unsigned char out[8];
    toLittleEndian(bitsOf<std::uint64_t>(value), out);
    bytes(out, sizeof out);
}

void LittleEndianWriter::pose(const util::SE3d &pose) {
    const Eigen::Matrix4d matrix = pose.matrix();
    unsigned char out[16 * 8];
    // Row 2 of column 1 lands at byte 8 * (4 * 1 + 2) = 48; LittleEndianReader::matrix() uses the
    // same offsets.
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            toLittleEndian(bitsOf<std::uint64_t>(matrix(row, column)), out + 8 * (4 * column + row));
    bytes(out, sizeof out);
}

bool LittleEndianWriter::finish() {
    flush();
    return good();
}

LittleEndianReader::LittleEndianReader(std::istream &stream)
    : stream(stream), buffer(stream.rdbuf()), failed(!stream.good() || buffer == nullptr), sizeKnown(false),
      remaining(0) {
    if (failed) return;
    // The size of what is left, when the stream can tell it.
    const auto start = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    // Finding the end moves the read position there, so the size counts as known only once the
    // seek back to the start has worked.
    const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    if (start != std::streampos(-1) && end != std::streampos(-1) && end >= start &&
        buffer->pubseekpos(start, std::ios::in) == start) {
        sizeKnown = true;
        remaining = static_cast<std::uint64_t>(end - start);
    } else if (start != std::streampos(-1)) {
        buffer->pubseekpos(start, std::ios::in);
    }
}

LittleEndianReader::~LittleEndianReader() {
    if (failed) {
        stream.setstate(std::ios::failbit);
    } else if (fetched > position) {
        // With 65536 bytes fetched and 100 read, this steps back 65436, so the next user of the
        // stream starts right after the last value taken.
        buffer->pubseekoff(-static_cast<std::streamoff>(fetched - position), std::ios::cur, std::ios::in);
    }
}

bool LittleEndianReader::take(void *data, std::size_t count) {
    if (failed) return false;
    auto *out = static_cast<unsigned char *>(data);
    while (count > 0) {
        if (position == fetched) {
            // Large blocks pass the chunk by.
            if (count >= chunk.size()) {
                const auto got = buffer->sgetn(reinterpret_cast<char *>(out), static_cast<std::streamsize>(count));
                if (got != static_cast<std::streamsize>(count)) break;
                // Held at 0 because an input of unknown size starts with 0 remaining, and the
                // unsigned subtraction would wrap.
                remaining = remaining >= count ? remaining - count : 0;
                return true;
            }
            const auto got =
                buffer->sgetn(reinterpret_cast<char *>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            position = 0;
            fetched = got > 0 ? static_cast<std::size_t>(got) : 0;
            // A short fetch is normal near the end of the input; only an empty one ends the read.
            if (fetched == 0) break;
        }
        const std::size_t part = std::min(count, fetched - position);
        std::memcpy(out, chunk.data() + position, part);
        position += part;
        out += part;
        count -= part;
        remaining = remaining >= part ? remaining - part : 0;
    }
    if (count == 0) return true;
    // Part of the output may already be written here. Zeroing `remaining` makes fits() refuse any
    // positive count of non-empty items from now on, if the size was known.
    failed = true;
    remaining = 0;
    return false;
}

bool LittleEndianReader::bytes(std::uint8_t *data, std::size_t count) { return take(data, count); }

bool LittleEndianReader::int32(std::int32_t &value) {
    unsigned char in[4];
    if (!take(in, sizeof in)) return false;
    value = static_cast<std::int32_t>(fromLittleEndian<std::uint32_t>(in));
    return true;
}

bool LittleEndianReader::byte(std::uint8_t &value) { return take(&value, 1); }

bool LittleEndianReader::float32(float &value) {
    unsigned char in[4];
    if (!take(in, sizeof in)) return false;
    value = valueOf<float>(fromLittleEndian<std::uint32_t>(in));
    return true;
}

bool LittleEndianReader::float64(double &value) {
    unsigned char in[8];
    if (!take(in, sizeof in)) return false;
    value = valueOf<double>(fromLittleEndian<std::uint64_t>(in));
    return true;
}

bool LittleEndianReader::matrix(Eigen::Matrix4d &matrix) {
    unsigned char in[16 * 8];
    if (!take(in, sizeof in)) return false;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            matrix(row, column) = valueOf<double>(fromLittleEndian<std::uint64_t>(in + 8 * (4 * column + row)));
    return true;
}

bool LittleEndianReader::pose(util::SE3d &pose) {
    Eigen::Matrix4d m;
    if (!matrix(m)) return false;
    pose = util::SE3d::fromMatrix(m);
    return true;
}

bool LittleEndianReader::fits(std::int64_t count, std::uint64_t bytesEach) const {
    if (count < 0) return false;
    if (!sizeKnown || bytesEach == 0) return true;
    // Dividing avoids the overflow that count * bytesEach could have. With 100 bytes left and 24
    // each, 100 / 24 = 4, so 4 items fit and 5 do not.
    return static_cast<std::uint64_t>(count) <= remaining / bytesEach;
}

} // namespace slam
