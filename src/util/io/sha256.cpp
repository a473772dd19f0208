/*
 * Hashes a byte stream piece by piece, keeping between calls just the eight state words, a partial
 * block and a byte count. update() feeds full 64-byte blocks to compressBlock() and holds back the
 * remainder, so the digest does not depend on how the message was split. finish() sends its
 * padding through the same update() path, reads the digest from the state and resets, which lets
 * one object hash several messages in turn.
 */
#include "util/io/sha256.h"

#include <algorithm>
#include <cstring>

namespace util {
namespace {

constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> INITIAL_STATE = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31, since shifting a 32-bit word by 32 is undefined; the calls here use
// 2 to 25.
inline std::uint32_t rotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t readBigEndian32(const std::uint8_t *bytes) {
    // Each byte is widened before shifting: promoted to a signed int instead, a byte of 0x80 or
    // more would reach the sign bit when shifted by 24.
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

} // namespace

Sha256::Sha256() { reset(); }

void Sha256::reset() {
    state = INITIAL_STATE;
    pendingSize = 0;
    messageBytes = 0;
}

void Sha256::compressBlock(const std::uint8_t *block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = readBigEndian32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        std::uint32_t choose = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + sum1 + choose + ROUND_CONSTANTS[i] + w[i];
        std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the previous state instead of replacing it chains each block to the ones before
    // it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void Sha256::update(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    messageBytes += size;
    // Tops up a partial block first: with 60 bytes pending and 10 arriving, 4 complete the block
    // and the other 6 end up in pending.
    if (pendingSize > 0) {
        std::size_t take = std::min(size, pending.size() - pendingSize);
        std::memcpy(pending.data() + pendingSize, bytes, take);
        pendingSize += take;
        bytes += take;
        size -= take;
        if (pendingSize < pending.size()) return;
        compressBlock(pending.data());
        pendingSize = 0;
    }
    for (; size >= pending.size(); bytes += pending.size(), size -= pending.size()) compressBlock(bytes);
    if (size > 0) std::memcpy(pending.data(), bytes, size);
    pendingSize = size;
}

Sha256::Digest Sha256::finish() {
    // Taken before padding, because update() counts the padding bytes in messageBytes too.
    const std::uint64_t messageBits = messageBytes * 8;
    // A single 1 bit, zeros up to 56 bytes into a block, then the bit length.
    const std::uint8_t one = 0x80;
    update(&one, 1);
    const std::uint8_t zeros[64] = {};
    // The length needs the last 8 bytes of a block. The message "abc" leaves 4 bytes pending, so
    // 52 zeros follow; a 56-byte message leaves 57, so 63 zeros run on into a second block.
    std::size_t zeroCount = pendingSize <= 56 ? 56 - pendingSize : 64 + 56 - pendingSize;
    update(zeros, zeroCount);
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = std::uint8_t(messageBits >> (56 - 8 * i));
    update(length, sizeof(length));

    // The length completed the last block, so update() has already compressed it and the state is
    // final.
    Digest digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = std::uint8_t(state[i] >> 24);
        digest[4 * i + 1] = std::uint8_t(state[i] >> 16);
        digest[4 * i + 2] = std::uint8_t(state[i] >> 8);
        digest[4 * i + 3] = std::uint8_t(state[i]);
    }
    reset();
    return digest;
}

Sha256::Digest sha256(const std::string &bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

} // namespace util
