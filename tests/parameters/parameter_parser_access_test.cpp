/*
 * Pins down how a parser stores parameters, converts them on request and accounts for the ones
 * nobody read. Values enter as text through addParameter or as a document through parseYaml, and
 * get<T> converts them by rules that differ between the two sources. Each read marks its key as
 * used, even when the conversion fails, and validate throws while any stored key is still unused.
 * The exact error texts and exception types are checked as well, so rewording a message breaks
 * these tests.
 */
#include "parameters/parameter_parser.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each call uses a fresh parser holding the single key "k", so the same key can be tried with many
// values without a duplicate error. That key is the "k" in the expected messages.
template <class T>
T readText(const std::string &value) {
    ParameterParser parser;
    parser.addParameter("k", value);
    return parser.get<T>("k");
}

template <class T>
std::string textFailure(const std::string &value) {
    return messageOf<std::invalid_argument>([&] { readText<T>(value); });
}

void loadYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseYaml(stream);
}

TEST(ParameterParserGet, IntegerText) {
    // Leading space is skipped and reading stops at the first character that does not fit, so "
    // 42abc" gives 42. Text is read as decimal: "0x1A" stops at the x and gives 0, and "12.9"
    // stops at the dot.
    const std::pair<const char *, int> reads[] = {
        {"42", 42},
        {" 42abc", 42},
        {"-2147483648", std::numeric_limits<int>::min()},
        {"2147483647", 2147483647},
        {"+7", 7},
        {"0x1A", 0},
        {"12.9", 12},
    };
    for (const auto &read : reads) EXPECT_EQ(readText<int>(read.first), read.second) << read.first;

    // One past either end of the int range is an error, not a wrapped or clamped value.
    EXPECT_EQ(textFailure<int>("2147483648"), "invalid integer value for k: 2147483648");
    EXPECT_EQ(textFailure<int>("-2147483649"), "invalid integer value for k: -2147483649");
    EXPECT_EQ(textFailure<int>("abc"), "invalid integer value for k: abc");
    EXPECT_EQ(textFailure<int>(""), "invalid integer value for k: ");
}

// The text must fit a signed int and is then reinterpreted: -1 becomes 4294967296 - 1 =
// 4294967295. Positive text above 2147483647 is therefore refused, even though an unsigned int
// could hold it.
TEST(ParameterParserGet, UnsignedTextIsTheSignedBitPattern) {
    EXPECT_EQ(readText<unsigned int>("-1"), 4294967295u);
    EXPECT_EQ(readText<unsigned int>("2147483647"), 2147483647u);
    EXPECT_EQ(readText<unsigned int>("-2147483648"), 2147483648u);
    EXPECT_EQ(textFailure<unsigned int>("4294967295"), "invalid unsigned value for k: 4294967295");
    EXPECT_EQ(textFailure<unsigned int>("2147483648"), "invalid unsigned value for k: 2147483648");
    EXPECT_EQ(textFailure<unsigned int>("x"), "invalid unsigned value for k: x");
}

TEST(ParameterParserGet, FloatingText) {
    EXPECT_EQ(readText<float>("1.5"), 1.5f);
    EXPECT_EQ(readText<float>("-2e3"), -2000.0f);
    EXPECT_EQ(readText<double>(" 3.25xyz"), 3.25);
    EXPECT_EQ(readText<double>("-2.5e-3"), -2.5e-3);
    // Floating-point text does accept hexadecimal, unlike the integer text above, where "0x1A"
    // reads as 0.
    EXPECT_EQ(readText<double>("0x10"), 16.0);
    EXPECT_TRUE(std::isinf(readText<double>("inf")));
    EXPECT_TRUE(std::isnan(readText<float>("nan")));

    // 1e39 is beyond the largest float, about 3.4e38, and 1e400 beyond the largest double, about
    // 1.8e308. Overflow is reported as an invalid value and does not become infinity.
    EXPECT_EQ(textFailure<float>("1e39"), "invalid float value for k: 1e39");
    EXPECT_EQ(textFailure<float>("abc"), "invalid float value for k: abc");
    EXPECT_EQ(textFailure<double>("1e400"), "invalid double value for k: 1e400");
    EXPECT_EQ(textFailure<double>(""), "invalid double value for k: ");
}

TEST(ParameterParserGet, BooleanText) {
    EXPECT_TRUE(readText<bool>(""));
    EXPECT_TRUE(readText<bool>("true"));
    EXPECT_FALSE(readText<bool>("false"));
    // Booleans are matched exactly: case matters, digits are refused, and surrounding spaces are
    // not skipped as they are for numbers.
    for (const char *text : {"TRUE", "True", "1", "0", "yes", "no", " true", "false "}) {
        EXPECT_EQ(textFailure<bool>(text), std::string("invalid boolean value for k: ") + text);
    }
}

TEST(ParameterParserGet, StringTextIsUnchanged) {
    EXPECT_EQ(readText<std::string>(" a, b = c "), " a, b = c ");
    EXPECT_EQ(readText<std::string>(""), "");
}

TEST(ParameterParserGet, ListText) {
    // A trailing comma ends the last element and does not start an empty one.
    EXPECT_EQ(readText<std::vector<int>>("1,2,"), (std::vector<int>{1, 2}));
    EXPECT_EQ(readText<std::vector<int>>(" 3, -4"), (std::vector<int>{3, -4}));
    EXPECT_EQ(readText<std::vector<int>>(""), std::vector<int>{});
    EXPECT_EQ(readText<std::vector<double>>("0.5,1e1"), (std::vector<double>{0.5, 10.0}));
    // String elements keep their spaces, so the middle one stays " b ", while number elements skip
    // leading space.
    EXPECT_EQ(readText<std::vector<std::string>>("a, b ,c,"), (std::vector<std::string>{"a", " b ", "c"}));
    EXPECT_EQ(readText<std::vector<std::string>>(",x"), (std::vector<std::string>{"", "x"}));

    // One bad element fails the whole list, here the empty one between the commas. The message
    // quotes the full text, not just that element, and puts the key inside the angle brackets.
    EXPECT_EQ(textFailure<std::vector<int>>("1,,2"), "invalid int value for std::vector<k>: 1,,2");
    EXPECT_EQ(textFailure<std::vector<int>>("1,2147483648"), "invalid int value for std::vector<k>: 1,2147483648");
    EXPECT_EQ(textFailure<std::vector<double>>("1.5, x"), "invalid double value for std::vector<k>: 1.5, x");
}

TEST(ParameterParserGet, YamlScalars) {
    ParameterParser parser;
    loadYaml(parser, "i: -12\nu: 4000000000\nf: 0.25\nd: 1e-9\nb: true\ns: some text\n");
    EXPECT_EQ(parser.get<int>("i"), -12);
    // YAML values do not take the signed route of text values, so 4000000000 is accepted here
    // though the same text given to addParameter would be refused.
    EXPECT_EQ(parser.get<unsigned int>("u"), 4000000000u);
    EXPECT_EQ(parser.get<float>("f"), 0.25f);
    EXPECT_EQ(parser.get<double>("d"), 1e-9);
    EXPECT_TRUE(parser.get<bool>("b"));
    EXPECT_EQ(parser.get<std::string>("s"), "some text");
    EXPECT_NO_THROW(parser.validate());
}

TEST(ParameterParserGet, YamlScalarOfTheWrongShapeIsTheLibraryError) {
    ParameterParser parser;
    loadYaml(parser, "word: abc\nlist: [1, 2]\nmap: {a: 1}\n");
    // These errors reach the caller as the YAML library's own type, so code that catches only
    // std::invalid_argument would miss them.
    EXPECT_THROW(parser.get<int>("word"), YAML::BadConversion);
    EXPECT_THROW(parser.get<double>("list"), YAML::BadConversion);
    EXPECT_THROW(parser.get<std::string>("map"), YAML::BadConversion);
    // The failed reads still consumed their keys.
    EXPECT_NO_THROW(parser.validate());
}

TEST(ParameterParserGet, YamlNullIsPresentAndReadsAsNullText) {
    ParameterParser parser;
    // Both spellings, a tilde and a missing value, are YAML null. The key counts as present, reads
    // as the string "null" and cannot be read as a number.
    loadYaml(parser, "tilde: ~\nempty:\n");
    for (const char *key : {"tilde", "empty"}) {
        EXPECT_TRUE(parser.contains(key)) << key;
        EXPECT_EQ(parser.get<std::string>(key), "null") << key;
        EXPECT_THROW(parser.get<int>(key), YAML::BadConversion) << key;
    }
}

TEST(ParameterParserGet, YamlLists) {
    ParameterParser parser;
    loadYaml(parser, "flow: [1, 2, 3]\n"
                     "block:\n  - 0.5\n  - 2\n"
                     "names: [a, ' b']\n"
                     "bare: 1, 2\n"
                     "none: ~\n"
                     "badElement: [1, x]\n"
                     "map: {a: 1}\n");
    EXPECT_EQ(parser.get<std::vector<int>>("flow"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(parser.get<std::vector<double>>("block"), (std::vector<double>{0.5, 2.0}));
    EXPECT_EQ(parser.get<std::vector<std::string>>("names"), (std::vector<std::string>{"a", " b"}));

    // Without brackets, "1, 2" is a single YAML scalar. Unlike text values, it is not split at
    // commas but refused with a hint about the brackets.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("bare"); }),
              "Failed to parse node `1, 2` as vector. Are square brackets missing?");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<std::string>>("none"); }),
              "Failed to parse node `null` as vector. Are square brackets missing?");
    // Not text either: the library's own conversion error.
    EXPECT_THROW(parser.get<std::vector<int>>("badElement"), YAML::BadConversion);
    EXPECT_THROW(parser.get<std::vector<double>>("map"), YAML::BadConversion);
}

TEST(ParameterParserGet, TextValueWinsOverYamlAndBothAreUsed) {
    ParameterParser parser;
    loadYaml(parser, "k: 1\nother: 2\n");
    parser.addParameter("k", "7");
    EXPECT_EQ(parser.get<int>("k"), 7);
    // Use is recorded by key name, so one read of "k" covers both its text and its YAML entry, and
    // only "other" remains.
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"other"});
}

TEST(ParameterParserGet, MissingKeyIsNotFoundAndRecordsNothing) {
    ParameterParser parser;
    parser.addParameter("a", "1");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.get<int>("b"); }), "key b not found");
    // Key lookup is case-sensitive, so "A" is missing although "a" is stored.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.get<std::vector<int>>("A"); }), "key A not found");
    EXPECT_FALSE(parser.contains("b"));
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"a"});
}

TEST(ParameterParserGet, FailedConversionKeepsTheKeyUsed) {
    ParameterParser parser;
    parser.addParameter("n", "many");
    EXPECT_THROW(parser.get<int>("n"), std::invalid_argument);
    // The key was marked used although its conversion threw, so validate will not also report it
    // as an unknown parameter.
    EXPECT_TRUE(parser.unusedKeys().empty());
    EXPECT_NO_THROW(parser.validate());
    // The parser stays usable and the value is still there.
    EXPECT_EQ(parser.get<std::string>("n"), "many");
}

TEST(ParameterParserStore, ContainsDoesNotConsume) {
    ParameterParser parser;
    parser.addParameter("a", "1");
    EXPECT_TRUE(parser.contains("a"));
    EXPECT_FALSE(parser.contains("A"));
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"a"});
}

TEST(ParameterParserStore, ValidateListsUnusedKeysInByteOrder) {
    ParameterParser parser;
    parser.addParameter("zeta", "1");
    parser.addParameter("alpha", "2");
    parser.addParameter("mid", "3");
    loadYaml(parser, "Beta: 4\n");
    parser.get<int>("mid");
    // Text and YAML keys are merged into one sorted list. Byte order puts uppercase first, so
    // "Beta" (B is 0x42) precedes "alpha" (a is 0x61); "mid" is absent because it was read.
    const std::string expected = "invalid parameter(s): Beta alpha zeta";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.validate(); }), expected);
    // Same answer while nothing else is read.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.validate(); }), expected);
}

TEST(ParameterParserStore, ValidateOfAnEmptyOrFullyReadParserPasses) {
    ParameterParser empty;
    EXPECT_NO_THROW(empty.validate());
    ParameterParser read;
    read.addParameter("a", "1");
    read.get<int>("a");
    EXPECT_NO_THROW(read.validate());
}

TEST(ParameterParserStore, DuplicateKeyFailsAndKeepsTheFirstValue) {
    ParameterParser parser;
    parser.addParameter("a", "1");
    // The second value is rejected before it can replace the first. The message writes the key
    // with a leading dash.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.addParameter("a", "2"); }),
              "Got parameter `-a` multiple times.");
    EXPECT_EQ(parser.get<int>("a"), 1);
}

TEST(ParameterParserStore, AllowDuplicateParametersSwitch) {
    // Empty and "true" switch duplicates on and are not stored themselves.
    for (const char *value : {"", "true"}) {
        ParameterParser parser;
        parser.addParameter("allowDuplicateParameters", value);
        parser.addParameter("a", "1");
        // With duplicates allowed, the later value replaces the earlier one, so the read below
        // gives 2.
        parser.addParameter("a", "2");
        EXPECT_FALSE(parser.contains("allowDuplicateParameters"));
        EXPECT_EQ(parser.get<int>("a"), 2) << "value '" << value << "'";
        EXPECT_NO_THROW(parser.validate());
    }
    // Any other value is an ordinary parameter that switches nothing.
    for (const char *value : {"false", "1", "TRUE"}) {
        ParameterParser parser;
        parser.addParameter("allowDuplicateParameters", value);
        parser.addParameter("a", "1");
        EXPECT_THROW(parser.addParameter("a", "2"), std::invalid_argument) << value;
        // Reading "a" leaves the switch as the only unused key, so the message below lists just
        // that name.
        parser.get<int>("a");
        EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.validate(); }),
                  "invalid parameter(s): allowDuplicateParameters");
    }
}

// Warning about a deprecated key also marks it as used: "k" is never read here, yet validate
// passes. A note is added after a colon, and without one the line ends at "deprecated".
TEST(ParameterParserStore, WarnDeprecated) {
    struct Case {
        std::string note;
        std::string line;
    };
    const Case cases[] = {
        {"", "Orvanta WARN: the 'k' parameter is deprecated\n"},
        {"note", "Orvanta WARN: the 'k' parameter is deprecated: note\n"},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        parser.addParameter("k", "whatever");
        // Capturing must start before the warning is written; GetCapturedStderr then returns the
        // text and ends the capture, so each case starts afresh.
        testing::internal::CaptureStderr();
        parser.warnDeprecated("k", c.note);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_NO_THROW(parser.validate());
    }
}

TEST(ParameterParserStore, WarnDeprecatedOfAbsentKeyDoesNothing) {
    ParameterParser parser;
    parser.addParameter("other", "1");
    testing::internal::CaptureStderr();
    // An absent key produces no output, is not added to the parser, and leaves the other keys'
    // unused state as it was.
    parser.warnDeprecated("k", "note");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(parser.contains("k"));
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"other"});
}

TEST(ParameterParserStore, WarnDeprecatedFindsYamlKeys) {
    ParameterParser parser;
    loadYaml(parser, "old: 3\n");
    testing::internal::CaptureStderr();
    // The warning must look in the YAML document as well as among the text values, and mark the
    // key used there too, or validate would report "old".
    parser.warnDeprecated("old", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: the 'old' parameter is deprecated\n");
    EXPECT_NO_THROW(parser.validate());
}

} // namespace
