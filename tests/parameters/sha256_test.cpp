/*
 * Checks SHA-256 against known digests along three paths: the one-shot function, a hasher fed in
 * pieces, and a hasher used again after finishing. Each result is turned into lowercase hex and
 * compared with one shared table. The reuse test reads the table's first entry by index, so "abc"
 * must stay first.
 */
#include "util/io/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const util::Sha256::Digest &digest) {
    std::string text;
    // Two hex digits and the terminating null; the zero-padded format keeps 0x0a as "0a", so
    // digits stay aligned.
    char byte[3];
    for (std::uint8_t b : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

struct Vector {
    std::string message;
    const char *digest;
};

// FIPS 180 examples: one block, empty, padding in a second block (448 bits),
// two-block message (896 bits), and a long message of many blocks.
const Vector FIPS_VECTORS[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesFipsVectors) {
    for (const Vector &vector : FIPS_VECTORS) {
        EXPECT_EQ(hex(util::sha256(vector.message)), vector.digest)
            << "message of " << vector.message.size() << " bytes";
    }
}

TEST(Sha256, PiecewiseUpdatesEqualOneShot) {
    // Chunk sizes that straddle the 64-byte block in every way.
    for (const Vector &vector : FIPS_VECTORS) {
        // At chunk size 1 the million-byte message would take a million updates.
        if (vector.message.size() > 1000) continue;
        for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u}) {
            util::Sha256 hasher;
            for (std::size_t at = 0; at < vector.message.size(); at += chunk) {
                // substr clips the last piece: 112 bytes in chunks of 63 arrive as 63 and 49. The
                // empty message gets no update before finish.
                hasher.update(vector.message.substr(at, chunk));
            }
            EXPECT_EQ(hex(hasher.finish()), vector.digest) << "chunks of " << chunk;
        }
    }
}

TEST(Sha256, HasherStartsOverAfterFinish) {
    util::Sha256 hasher;
    hasher.update("something else");
    hasher.finish();
    hasher.update("abc");
    EXPECT_EQ(hex(hasher.finish()), FIPS_VECTORS[0].digest);
}

} // namespace
