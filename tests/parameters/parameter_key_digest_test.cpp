/*
 * Checks how parameter names are turned into salted SHA-256 digests and how a parser is searched
 * by them. Fixed digests, written as hex or as eight 32-bit words, are compared with what
 * keyDigest computes and keyMatches accepts. The later tests store keys as text or YAML, then find
 * and read them with nothing but the digest. Finding a key leaves it unused, while reading it
 * through getByText marks it used for validate.
 */
#include "parameters/parameter_key_salt.h"
#include "parameters/parameter_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace {

// Byte i comes from the two characters at 2 * i, so "3b12" starts the digest with 0x3b, 0x12. The
// text needs two digits for each digest byte: if it is too short, substr or stoul throws.
ParameterParser::Digest fromHex(const std::string &hex) {
    ParameterParser::Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

// Expected digests come from an independent SHA-256 (Python's hashlib) over
// the salt followed by the name. Salted lengths 17, 55, 56 and 64 put the
// padding in the first block, exactly fill it, and spill into a second block.
struct SaltedCase {
    std::string name;
    const char *digest;
};
// SHA-256 padding needs at least 9 bytes, one marker and eight for the length. A 38-character name
// gives 17 + 38 = 55 bytes and 55 + 9 = 64 fits one block, while 39 characters give 56 + 9 = 65
// and need a second. The last two rows differ only in the case of the first letter.
const SaltedCase SALTED_CASES[] = {
    {"", "3b12fecb8288c124b17d0f9135c64bea3049edd00d2b03a11605521c82f95d19"},
    {"maxSuccessfulVisualUpdatesPerFrameXyzw", "efa50570475851995ffc1690fea43ed2ca00ddd06a1498ba39729f8bd4c2f13d"},
    {"cameraTrailLengthAndSomeLongerSuffix123", "93ea9aa7a951049bbbaed81bacbd40ec838e71fb848f6118651d700553cef812"},
    {"visualUpdateForgetMarginalizationThresholdSecs1",
     "f08f173c72c08d3fa13aa50efb245391aea9d66f7c7313deadcb0c378e608bec"},
    {"parameterSets", "d7495d532d6366c6677490d4637a7100f8b59963eef0733af0e05f4f350df96c"},
    {"ParameterSets", "8deb0c481b1b53c7f6931ca0dfb0334defb2e1c47812fa0468577aa6015614b6"},
};

TEST(ParameterKeyDigest, SaltIsSeventeenLettersOrDigits) {
    // The name lengths in the table above are chosen for a 17-byte salt; another length would move
    // them off the block boundaries.
    ASSERT_EQ(std::strlen(PARAMETER_KEY_SALT), 17u);
    // The cast matters because isalnum is undefined for a negative char.
    for (char c : std::string(PARAMETER_KEY_SALT)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // Pins the exact text, since another salt of the same length would pass the checks above yet
    // change every digest.
    EXPECT_EQ(std::string(PARAMETER_KEY_SALT), "Qv7Rm2XkLp9TdWb4N");
}

TEST(ParameterKeyDigest, EqualsSha256OfSaltAndName) {
    for (const SaltedCase &c : SALTED_CASES) {
        EXPECT_EQ(ParameterParser::keyDigest(c.name), fromHex(c.digest)) << "name of " << c.name.size() << " bytes";
        EXPECT_TRUE(ParameterParser::keyMatches(fromHex(c.digest), c.name)) << c.name;
    }
}

TEST(ParameterKeyDigest, MatchingIsExactAndCaseSensitive) {
    const ParameterParser::Digest digest = ParameterParser::keyDigest("parameterSets");
    EXPECT_TRUE(ParameterParser::keyMatches(digest, "parameterSets"));
    EXPECT_FALSE(ParameterParser::keyMatches(digest, "ParameterSets"));
    EXPECT_FALSE(ParameterParser::keyMatches(digest, "parametersets"));
    // A trailing space is part of the name and is not trimmed before hashing.
    EXPECT_FALSE(ParameterParser::keyMatches(digest, "parameterSets "));
    EXPECT_FALSE(ParameterParser::keyMatches(digest, ""));
}

TEST(ParameterKeyDigest, EightLittleEndianWordsAreTheSameDigest) {
    // "cameraTrailLength" as a setter may hold it: each word has the first of
    // its four digest bytes in the least significant position.
    const std::uint32_t words[8] = {0x0e840b56, 0x79f9ffff, 0x1fcca36b, 0x5bba1216,
                                    0x621c94b2, 0x6fdaafc6, 0x837e5995, 0x0411530f};
    ParameterParser::Digest fromWords;
    static_assert(sizeof(words) == sizeof(fromWords), "same size");
    // Copies the bytes as they lie in memory, so on a little-endian machine 0x0e840b56 becomes 56
    // 0b 84 0e, the start of the hex text below.
    std::memcpy(fromWords.data(), words, sizeof(words));
    EXPECT_EQ(fromWords, fromHex("560b840efffff9796ba3cc1f1612ba5bb2941c62c6afda6f95597e830f531104"));
    EXPECT_TRUE(ParameterParser::keyMatches(fromWords, "cameraTrailLength"));
}

TEST(ParameterKeyDigest, ParserFindsStoredKeysByDigest) {
    ParameterParser parser;
    // One key arrives as text and the other through YAML, so the lookups below must search both
    // sources.
    parser.addParameter("cameraTrailLength", "12");
    std::istringstream yaml("slamEnabled: true\n");
    parser.parseYaml(yaml);

    const auto trail = ParameterParser::keyDigest("cameraTrailLength");
    const auto slam = ParameterParser::keyDigest("slamEnabled");
    const auto absent = ParameterParser::keyDigest("CameraTrailLength");
    EXPECT_TRUE(parser.containsDigest(trail));
    EXPECT_TRUE(parser.containsDigest(slam));
    EXPECT_FALSE(parser.containsDigest(absent));
    EXPECT_EQ(parser.keyForDigest(trail), std::optional<std::string>("cameraTrailLength"));
    EXPECT_EQ(parser.keyForDigest(absent), std::nullopt);
    // Looking up does not consume.
    EXPECT_EQ(parser.unusedKeys(), (std::set<std::string>{"cameraTrailLength", "slamEnabled"}));

    EXPECT_EQ(parser.getByText<int>(trail), 12);
    EXPECT_TRUE(parser.getByText<bool>(slam));
    // What is recorded as used is the key text, so validate has nothing left.
    EXPECT_NO_THROW(parser.validate());
}

TEST(ParameterKeyDigest, ReadByUnknownDigestIsAnErrorNotARead) {
    ParameterParser parser;
    parser.addParameter("a", "1");
    // The lookup throws before anything is marked used, so "a" is still listed as unused
    // afterwards.
    EXPECT_THROW(parser.getByText<int>(ParameterParser::keyDigest("b")), std::runtime_error);
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"a"});
}

} // namespace
