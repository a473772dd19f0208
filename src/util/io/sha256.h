#ifndef ORVANTA_UTIL_IO_SHA256_H
#define ORVANTA_UTIL_IO_SHA256_H

// SHA-256 (FIPS 180-4). Output bytes are the eight final state words, each
// written most significant byte first, as every standard implementation gives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace util {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();

    // Appends bytes to the message. May be called any number of times.
    void update(const void *data, std::size_t size);
    void update(const std::string &bytes) { update(bytes.data(), bytes.size()); }

    // Pads the message, returns its digest and leaves the hasher ready for a
    // new message.
    Digest finish();

private:
    void compressBlock(const std::uint8_t *block);
    void reset();

    std::array<std::uint32_t, 8> state;
    std::array<std::uint8_t, 64> pending;
    std::size_t pendingSize;
    std::uint64_t messageBytes;
};

// Digest of one complete message.
Sha256::Digest sha256(const std::string &bytes);

} // namespace util

#endif
