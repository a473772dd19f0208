/*
 * Pins down how text is cut at a delimiter and passed piece by piece through a converter into a
 * vector, including what the vector holds after a conversion throws.
 */
#include "util/base/split_and_convert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> pieces(const std::string &text) {
    std::vector<std::string> out;
    util::splitAndConvert(text, out, ',', [](const std::string &piece) { return piece; });
    return out;
}

using Pieces = std::vector<std::string>;

TEST(SplitAndConvert, SplitsIntoDelimiterEndedPieces) {
    struct Case {
        std::string text;
        Pieces expected;
    };
    // A trailing delimiter opens no further piece: "1,2," gives two, and "," gives one empty
    // piece.
    const Case cases[] = {
        {"", {}},          {"1", {"1"}}, {"1,2", {"1", "2"}}, {"1,2,", {"1", "2"}},           {"1,,2", {"1", "", "2"}},
        {",1", {"", "1"}}, {",", {""}},  {",,", {"", ""}},    {"a, b ,c", {"a", " b ", "c"}},
    };
    for (const Case &c : cases) EXPECT_EQ(pieces(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(SplitAndConvert, FirstFailingPieceStopsTheSplit) {
    std::vector<int> out;
    int calls = 0;
    auto convert = [&](const std::string &piece) {
        ++calls;
        return std::stoi(piece);
    };
    // stoi throws on "x", the second piece, so 4 is already stored and "5" never reaches the
    // converter.
    EXPECT_THROW(util::splitAndConvert(std::string("4;x;5"), out, ';', convert), std::invalid_argument);
    EXPECT_EQ(out, std::vector<int>{4});
    EXPECT_EQ(calls, 2);
}

} // namespace
