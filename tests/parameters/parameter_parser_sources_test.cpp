/*
 * Feeds ParameterParser small command lines, JSON texts and YAML texts, then checks which keys it
 * stored, how their values convert and how bad input is refused. Values go in through one of the
 * parse calls or addParameter and come out through get<T>, which also marks the key as read.
 * unusedKeys() lists the keys not read so far, and validate() throws while that list is not empty,
 * so reading has to come before validation. A parser gathers keys over several parse calls, which
 * the tests on duplicates and on overriding rely on. Where a message is compared in full, its
 * wording is part of what is being tested.
 */
#include "parameters/parameter_parser.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Arguments after a program name.
void parseArguments(ParameterParser &parser, std::vector<const char *> arguments) {
    // The parser skips the first entry as the program's name, so without this insertion the first
    // real argument would be lost. The vector is taken by value, so inserting does not touch the
    // caller's list.
    arguments.insert(arguments.begin(), "program");
    parser.parseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

void parseJson(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseJson(stream);
}

void parseYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseYaml(stream);
}

using Keys = std::set<std::string>;

TEST(ParameterParserArguments, KeysAndValues) {
    ParameterParser parser;
    // Any number of leading dashes is dropped and the rest is split at the first `=`. So `---d=`
    // gives key `d` with empty text, `-c=x=y` gives `c` with `x=y`, `-=5` gives the empty key, and
    // the dash in `-e=-3` stays part of the value.
    parseArguments(parser, {"-a=1", "--b", "-c=x=y", "-=5", "---d=", "-e=-3"});
    EXPECT_EQ(parser.unusedKeys(), (Keys{"", "a", "b", "c", "d", "e"}));
    EXPECT_EQ(parser.get<int>("a"), 1);
    // An argument without `=` is stored with empty text, which reads as true for a bool and as ""
    // for a string.
    EXPECT_TRUE(parser.get<bool>("b"));
    EXPECT_EQ(parser.get<std::string>("b"), "");
    EXPECT_EQ(parser.get<std::string>("c"), "x=y");
    EXPECT_EQ(parser.get<std::string>("d"), "");
    EXPECT_EQ(parser.get<int>("e"), -3);
    // The empty key is stored like any other and reported when unread.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.validate(); }), "invalid parameter(s): ");
    EXPECT_EQ(parser.get<int>(""), 5);
    EXPECT_NO_THROW(parser.validate());
}

TEST(ParameterParserArguments, ProgramNameAloneOrNothingReadsNothing) {
    // The only entry looks like a parameter, so reading it by mistake would leave the key `a`
    // behind. With a count of 0 the array must not be read at all.
    const char *programOnly[] = {"-a=1"};
    ParameterParser parser;
    parser.parseCommandLine(1, programOnly);
    parser.parseCommandLine(0, programOnly);
    EXPECT_TRUE(parser.unusedKeys().empty());
}

TEST(ParameterParserArguments, ArgumentWithoutNameIsRejected) {
    // A name needs a leading dash and something after it. `-` and `---` have nothing left once the
    // dashes are gone, and `word` and `a=-1` do not start with a dash. `-=5` in the test above
    // passes because the `=` is there.
    for (const char *bad : {"-", "word", "---", "a=-1"}) {
        ParameterParser parser;
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      parseArguments(parser, {"-before=1", bad, "-after=2"});
                  }),
                  std::string("invalid parameter ") + bad);
        // Stops there: what came before is kept, what follows is not read.
        EXPECT_EQ(parser.unusedKeys(), Keys{"before"}) << bad;
    }
}

TEST(ParameterParserArguments, DuplicateKeys) {
    ParameterParser plain;
    // Names are compared after the dashes are dropped, so `--a` collides with `-a`, and the
    // message spells the key with one dash. The refused value does not replace the first, which is
    // still 1 below.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  parseArguments(plain, {"-a=1", "--a=2"});
              }),
              "Got parameter `-a` multiple times.");
    EXPECT_EQ(plain.get<int>("a"), 1);

    // The switch works on the arguments that follow it, and the last value then wins. It does not
    // count as an unread key either: only `a` is read before validate() passes.
    ParameterParser allowedBefore;
    parseArguments(allowedBefore, {"-allowDuplicateParameters", "-a=1", "-a=2"});
    EXPECT_EQ(allowedBefore.get<int>("a"), 2);
    EXPECT_NO_THROW(allowedBefore.validate());

    // Duplicates are checked while the arguments are read in order, so the second `-a` throws
    // before the switch is reached.
    ParameterParser allowedTooLate;
    EXPECT_THROW(parseArguments(allowedTooLate, {"-a=1", "-a=2", "-allowDuplicateParameters"}), std::invalid_argument);
}

TEST(ParameterParserJson, StringMembersAreStored) {
    ParameterParser parser;
    parseJson(parser, R"({"b": "2", "a": "1", "list": "1,2,", "s": "x\ny\u00e9", "flag": ""})");
    EXPECT_EQ(parser.get<int>("a"), 1);
    EXPECT_EQ(parser.get<int>("b"), 2);
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2}));
    EXPECT_EQ(parser.get<std::string>("s"), "x\ny\xc3\xa9");
    EXPECT_TRUE(parser.get<bool>("flag"));
    // The list was read a few lines above, so this also shows that reading a key does not remove
    // it.
    EXPECT_TRUE(parser.containsDigest(ParameterParser::keyDigest("list")));
    EXPECT_NO_THROW(parser.validate());
}

TEST(ParameterParserJson, EmptyValuesAddNothing) {
    // An empty array passes here although a filled one is refused by TopLevelMustBeAnObject: with
    // no elements there is nothing that could be lost.
    for (const char *text : {"null", "{}", "[]", " \n {} "}) {
        ParameterParser parser;
        EXPECT_NO_THROW(parseJson(parser, text)) << text;
        EXPECT_TRUE(parser.unusedKeys().empty()) << text;
    }
}

TEST(ParameterParserJson, NonStringMemberIsRejectedByName) {
    // The first text of a pair puts one bad member `m` between two good ones, and the second is
    // the type word that the message must contain.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"a": "1", "m": 2, "z": "3"})", "number"},          {R"({"a": "1", "m": true, "z": "3"})", "boolean"},
        {R"({"a": "1", "m": null, "z": "3"})", "null"},         {R"({"a": "1", "m": [1, 2], "z": "3"})", "array"},
        {R"({"a": "1", "m": {"x": "1"}, "z": "3"})", "object"},
    };
    for (const auto &c : cases) {
        ParameterParser parser;
        const std::string message = messageOf<std::invalid_argument>([&] { parseJson(parser, c.first); });
        EXPECT_NE(message.find("`m`"), std::string::npos) << message;
        EXPECT_NE(message.find(c.second), std::string::npos) << message;
        // Members are visited in name order; the ones before stay stored.
        EXPECT_EQ(parser.unusedKeys(), Keys{"a"}) << c.first;
    }
}

TEST(ParameterParserJson, TopLevelMustBeAnObject) {
    // These are valid JSON, so the refusal comes from the check on the top-level type and not from
    // the JSON parser.
    for (const char *text : {"[1]", "5", "\"a\"", "true"}) {
        ParameterParser parser;
        const std::string message = messageOf<std::invalid_argument>([&] { parseJson(parser, text); });
        EXPECT_NE(message.find("must be an object"), std::string::npos) << text << ": " << message;
    }
}

TEST(ParameterParserJson, InvalidTextIsRejected) {
    for (const char *text : {"", "{", R"({"a": "1",})", "{'a': '1'}", R"({"a": "1" /* c */})"}) {
        ParameterParser parser;
        const std::string message = messageOf<std::invalid_argument>([&] { parseJson(parser, text); });
        // rfind with position 0 can match only at the start, so this is a prefix test. What
        // follows the prefix is left open.
        EXPECT_EQ(message.rfind("invalid JSON parameters: ", 0), 0u) << text << ": " << message;
        // `{"a": "1",}` holds a complete member before its error, yet `a` is not stored: the whole
        // value is parsed before members are added.
        EXPECT_TRUE(parser.unusedKeys().empty()) << text;
    }
}

TEST(ParameterParserJson, TextAfterTheObjectIsIgnored) {
    ParameterParser parser;
    // Reading stops at the brace that closes the first value, so the words after it cause no error
    // and `b` is not stored.
    parseJson(parser, R"({"a": "1"} and then {"b": "2"})");
    EXPECT_EQ(parser.unusedKeys(), Keys{"a"});
    EXPECT_EQ(parser.get<int>("a"), 1);
}

TEST(ParameterParserJson, KeyAlreadyGivenIsADuplicate) {
    ParameterParser parser;
    parser.addParameter("a", "1");
    // JSON members meet the same duplicate check as arguments, so a key from an earlier source is
    // refused with the same message.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseJson(parser, R"({"a": "2"})"); }),
              "Got parameter `-a` multiple times.");
    // Within one object the later member wins without complaint.
    ParameterParser repeated;
    parseJson(repeated, R"({"b": "1", "b": "2"})");
    EXPECT_EQ(repeated.get<int>("b"), 2);
}

TEST(ParameterParserYaml, MappingEntriesAreStoredAsNodes) {
    ParameterParser parser;
    // `~` is YAML's null, and as a key it is stored under the name `null`. The flow list and the
    // block list both read as vectors.
    parseYaml(parser, "a: 1\nlist: [1, 2]\nblock:\n  - x\n  - y\nnested: {p: 1}\n~: 5\n");
    EXPECT_EQ(parser.unusedKeys(), (Keys{"a", "block", "list", "nested", "null"}));
    EXPECT_EQ(parser.get<int>("a"), 1);
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2}));
    EXPECT_EQ(parser.get<std::vector<std::string>>("block"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(parser.get<int>("null"), 5);
    // Asking whether a key is there does not count as reading it, which is why validate() still
    // reports `nested` below.
    EXPECT_TRUE(parser.contains("nested"));
    EXPECT_TRUE(parser.containsDigest(ParameterParser::keyDigest("nested")));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.validate(); }), "invalid parameter(s): nested");
}

TEST(ParameterParserYaml, EmptyAndNullDocumentsStoreNothing) {
    for (const char *text : {"", "~", "# only a comment\n", "\n\n"}) {
        ParameterParser parser;
        EXPECT_NO_THROW(parseYaml(parser, text)) << text;
        EXPECT_TRUE(parser.unusedKeys().empty()) << text;
        EXPECT_NO_THROW(parser.validate());
    }
}

// A forgotten colon makes the whole configuration one scalar, which would
// otherwise configure nothing without a word.
TEST(ParameterParserYaml, DocumentsThatAreNotMappingsAreRefused) {
    const std::string refusal = "the YAML configuration must be a mapping of keys to values";
    const std::string long60 = std::string(60, 'x');
    // YAML folds the line break of a plain scalar into a space and drops the quotes of a quoted
    // one, and the message shows the text after that. Text longer than 60 characters is cut: 61
    // characters become the first 60 and `...`. Sequences are refused without quoting anything,
    // even the empty one that the JSON side accepts.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"useStereo false\n", refusal + ", got the text `useStereo false`"},
        {"useStereo false\nvioThread false\n", refusal + ", got the text `useStereo false vioThread false`"},
        {"42", refusal + ", got the text `42`"},
        {"'quoted: text'", refusal + ", got the text `quoted: text`"},
        {long60 + "y", refusal + ", got the text `" + long60 + "...`"},
        {"- useStereo\n- false\n", refusal},
        {"[]", refusal},
    };
    for (const auto &c : cases) {
        ParameterParser parser;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseYaml(parser, c.first); }), c.second) << c.first;
        EXPECT_TRUE(parser.unusedKeys().empty()) << c.first;
    }
}

TEST(ParameterParserYaml, OnlyTheFirstDocumentIsRead) {
    ParameterParser parser;
    parseYaml(parser, "a: 1\n---\nb: 2\n");
    EXPECT_EQ(parser.unusedKeys(), Keys{"a"});
}

TEST(ParameterParserYaml, LaterValueOfAKeyReplacesTheEarlier) {
    ParameterParser parser;
    parseYaml(parser, "a: 1\nb: 1\n");
    // Unlike JSON, a second YAML text may repeat a key without an error. Keys it does not mention
    // keep their earlier value, so `b` stays 1.
    parseYaml(parser, "a: 2\n");
    EXPECT_EQ(parser.get<int>("a"), 2);
    EXPECT_EQ(parser.get<int>("b"), 1);
}

TEST(ParameterParserYaml, MalformedInput) {
    ParameterParser invalid;
    // The unclosed list fails in the YAML parser itself, before any entry is stored, so even the
    // well-formed `a` is missing.
    EXPECT_THROW(parseYaml(invalid, "a: 1\nb: [1, 2\n"), YAML::ParserException);
    EXPECT_TRUE(invalid.unusedKeys().empty());

    ParameterParser sequenceKey;
    // This text is valid YAML, but a sequence cannot be converted to a key name. That shows only
    // while entries are being stored, so `a` is kept and `z` is not reached.
    EXPECT_THROW(parseYaml(sequenceKey, "a: 1\n? [x, y]\n: 2\nz: 3\n"), YAML::BadConversion);
    EXPECT_EQ(sequenceKey.unusedKeys(), Keys{"a"});
}

TEST(ParameterParserYaml, ArgumentOverridesYamlInEitherOrder) {
    ParameterParser yamlFirst;
    parseYaml(yamlFirst, "k: 1\n");
    // An argument for a key that YAML already gave is no duplicate. Reading `k` once settles both
    // sources, as validate() then finds nothing unread.
    parseArguments(yamlFirst, {"-k=2"});
    EXPECT_EQ(yamlFirst.get<int>("k"), 2);
    EXPECT_NO_THROW(yamlFirst.validate());

    ParameterParser argumentsFirst;
    parseArguments(argumentsFirst, {"-k=2"});
    parseYaml(argumentsFirst, "k: 1\n");
    EXPECT_EQ(argumentsFirst.get<int>("k"), 2);
    EXPECT_NO_THROW(argumentsFirst.validate());
}

TEST(ParameterParserYaml, AllowDuplicateParametersIsAnOrdinaryYamlKey) {
    ParameterParser parser;
    // Only the command line gives this name its special meaning. Here it is stored like other
    // keys, and the second addParameter of `a` still throws.
    parseYaml(parser, "allowDuplicateParameters: true\n");
    EXPECT_TRUE(parser.contains("allowDuplicateParameters"));
    parser.addParameter("a", "1");
    EXPECT_THROW(parser.addParameter("a", "2"), std::invalid_argument);
}

} // namespace
