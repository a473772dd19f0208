// Every field's default against a table of all keys and their defaults, and
// every key reaching its own field.

#include "parameters/parameter_fields.h"
#include "parameters/parameter_parser.h"
#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// (namespace.key, value text) of tests/data/parameters/default_values.tsv.
std::vector<std::pair<std::string, std::string>> defaultTable() {
    std::ifstream file(std::string(ORVANTA_TEST_DATA_DIR) + "/parameters/default_values.tsv");
    // This check does not stop the function: if the file cannot be opened, the loop reads nothing
    // and an empty table is returned with the failure already recorded.
    EXPECT_TRUE(file.good());
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        // Only the first tab splits the row, so later tabs stay in the value. Without a tab,
        // substr(0, npos) takes the whole line as the name and the value is empty.
        rows.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return rows;
}

// Cuts through the first dot, so "a.b.c" gives "b.c". With no dot, npos + 1 wraps to 0 and the
// name comes back whole.
std::string withoutNamespace(const std::string &name) { return name.substr(name.find('.') + 1); }

// Names of the fields in which the two records differ.
std::vector<std::string> differingFields(const odometry::Parameters &a, const odometry::Parameters &b) {
    std::vector<std::string> names;
    parameters::visitParameterFields(a, b,
                                     [&](const parameters::ParameterFieldInfo &info, const auto &x, const auto &y) {
                                         // Uses nothing but ==, so a NaN field would be listed as
                                         // differing even from itself.
                                         if (!(x == y)) names.push_back(info.name);
                                     });
    return names;
}

std::vector<std::string> allFieldNames() {
    // The visitor takes two records, so the same one is passed twice and its values are ignored.
    const odometry::Parameters record;
    std::vector<std::string> names;
    parameters::visitParameterFields(
        record, record,
        [&](const parameters::ParameterFieldInfo &info, const auto &, const auto &) { names.push_back(info.name); });
    return names;
}

TEST(ParameterDefaults, TheTableNamesEveryFieldInDeclarationOrder) {
    std::vector<std::string> tableNames;
    for (const auto &row : defaultTable()) tableNames.push_back(row.first);
    // Comparing whole vectors makes a missing, extra, repeated or misplaced row fail.
    EXPECT_EQ(tableNames, allFieldNames());
}

TEST(ParameterDefaults, EveryFieldStartsAtItsTabledDefault) {
    // Applying the table's values to a fresh record must change nothing; the
    // validation proves every key was consumed.
    ParameterParser parser;
    for (const auto &row : defaultTable()) parser.addParameter(withoutNamespace(row.first), row.second);
    odometry::Parameters applied;
    applied.setFromParser(parser);
    EXPECT_NO_THROW(parser.validate());
    // Comparing against an empty list makes a failure print the names of the wrong fields, which
    // the plain equality below cannot do.
    EXPECT_EQ(differingFields(applied, odometry::Parameters()), std::vector<std::string>());
    EXPECT_TRUE(applied == odometry::Parameters());
}

// A configuration text for the field that differs from `current`.
template <class T>
std::string otherValue(const parameters::ParameterFieldInfo &info, const T &current) {
    // The if constexpr chain instantiates just the branch for T, so current + 1 need not compile
    // for a list field.
    if constexpr (std::is_same_v<T, bool>) {
        return current ? "false" : "true";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return current + "x";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return "none,none";
    } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>> || std::is_same_v<T, std::vector<double>>) {
        return "7,8,9";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // Steps to the next name and wraps to stay in the table: with 3 names, current 2 gives (2
        // + 1) % 3 = 0. The result differs from current only if there are at least two names.
        if (info.valueNames) return info.valueNames[(current + 1) % static_cast<std::int32_t>(info.valueCount)];
        return std::to_string(current + 1);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return std::to_string(current + 1);
    } else {
        std::ostringstream text;
        // 17 significant digits bring any double back exactly; the stream's default of 6 would
        // write 1234567.5 as 1.23457e+06.
        text.precision(17);
        text << current + 0.5;
        return text.str();
    }
}

TEST(ParameterDefaults, EveryKeyWritesItsOwnField) {
    const odometry::Parameters defaults;
    ParameterParser parser;
    parameters::visitParameterFields(defaults, defaults,
                                     [&](const parameters::ParameterFieldInfo &info, const auto &value, const auto &) {
                                         // All the changed values go into one parser, so a single
                                         // setFromParser call has to deliver each of them.
                                         parser.addParameter(withoutNamespace(info.name), otherValue(info, value));
                                     });
    odometry::Parameters changed;
    // Off by default would make the changed record an invalid combination.
    changed.core.useStationaryPrediction = false;
    changed.core.useStationaryImuAveraging = false;
    try {
        changed.setFromParser(parser);
    } catch (const std::exception &) {
        // Only the combination check may object; every key was applied first.
    }
    // Reports keys that were never read, including those left over if setFromParser threw early.
    // The loop below covers the other side: fields that kept their default.
    EXPECT_NO_THROW(parser.validate());
    std::vector<std::string> unchanged;
    parameters::visitParameterFields(changed, defaults,
                                     [&](const parameters::ParameterFieldInfo &info, const auto &x, const auto &y) {
                                         if (x == y) unchanged.push_back(info.name);
                                     });
    EXPECT_EQ(unchanged, std::vector<std::string>());
}

} // namespace
