// Filling and comparing odometry::Parameters; the per-key walk and the set
// table are generated (see codegen/).

#include "parameters/parameters.h"

#include "parameters/close_name.h"
#include "parameters/parameter_combinations.h"
#include "parameters/parameter_field_readers.h"
#include "parameters/parameter_parser.h"
#include "parameters/parameter_ranges.h"
#include "parameters/parameter_set_table.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {
namespace {

// The table holds digests rather than readable names, so the suggestion is searched for among
// digests. "none" is written out by hand because applyParameterSets accepts that word itself,
// whether or not the table has an entry for it.
std::string unknownSetMessage(const std::string &name) {
    std::vector<ParameterParser::Digest> names;
    for (const parameters::ParameterSet *set = parameters::parameterSetsBegin(); set != parameters::parameterSetsEnd();
         ++set) {
        // closeName takes a contiguous run of digests, while each table entry also carries its
        // apply function, so the digests are copied out first.
        names.push_back(set->name);
    }
    std::string message = "Unknown parameter set: " + name;
    std::optional<std::string> close =
        parameters::closeName(name, names.data(), names.data() + names.size(), parameters::SET_NAME_CHARACTERS);
    if (close) message += " (did you mean `" + *close + "`?)";
    return message + ". The sets are: none, " + parameters::parameterSetNames() + ".";
}

} // namespace

// A missing list key leaves the record untouched. Reading the list marks its key as used, which
// keeps validate() from rejecting it later. Sets write straight into this record, so where two of
// them assign the same field the later name in the list wins.
void Parameters::applyParameterSets(ParameterParser &parser, const std::string &listKey) {
    if (!parser.contains(listKey)) return;
    for (const std::string &name : parser.get<std::vector<std::string>>(listKey)) {
        bool matched = false;
        // Every entry is tried: a name may select more than one.
        for (const parameters::ParameterSet *set = parameters::parameterSetsBegin();
             set != parameters::parameterSetsEnd(); ++set) {
            if (ParameterParser::keyMatches(set->name, name)) {
                set->apply(*this);
                matched = true;
            }
        }
        // "none" needs no match: [none] applies nothing without an error, and names after it in
        // the list are still applied.
        if (!matched && name != "none") throw std::invalid_argument(unknownSetMessage(name));
    }
}

// The order decides who wins: extending sets write over the base sets, and explicit keys write
// over both. The checks come last because they judge final values; a set's value that an explicit
// key replaces is never checked. Single ranges go before combinations, so the latter see only
// values that passed alone.
void Parameters::setFromParser(ParameterParser &parser) {
    applyParameterSets(parser, "parameterSets");
    applyParameterSets(parser, "extendParameterSets");
    parameters::applyParameterKeys(*this, parser);
    parameters::checkParameterRanges(*this);
    parameters::checkParameterCombinations(*this);
}

void Parameters::setFromJson(std::istream &json) {
    ParameterParser parser;
    parser.parseJson(json);
    setFromParser(parser);
    // Must follow setFromParser, since a key counts as used only once something has read it;
    // called earlier, this would reject every key.
    parser.validate();
}

void Parameters::setFromYaml(std::istream &yaml) {
    ParameterParser parser;
    // Only parsing is wrapped, so that malformed YAML surfaces as std::invalid_argument, as
    // malformed JSON does. Errors from setFromParser and validate() leave with their own type.
    try {
        parser.parseYaml(yaml);
    } catch (const YAML::Exception &error) {
        throw std::invalid_argument("invalid YAML configuration: " + error.msg);
    }
    setFromParser(parser);
    parser.validate();
}

bool operator==(const Parameters::Lidar &a, const Parameters::Lidar &b) {
    return a.model == b.model && a.imuToLidar == b.imuToLidar;
}

// Compares exactly, with no tolerance: the order of lidars counts, and a NaN in a header vector
// makes a record unequal even to itself. A header field added to the struct must be added here by
// hand, or records differing only in it would compare equal.
bool operator==(const Parameters &a, const Parameters &b) {
    return a.logLevel == b.logLevel && a.imuToOutput == b.imuToOutput && a.imuToMagnetometer == b.imuToMagnetometer &&
           a.imuToGnss == b.imuToGnss && a.imuForward == b.imuForward &&
           a.accelerometerAdditiveBias == b.accelerometerAdditiveBias &&
           a.gyroscopeAdditiveBias == b.gyroscopeAdditiveBias &&
           a.magnetometerAdditiveBias == b.magnetometerAdditiveBias && a.lidars == b.lidars &&
           a.calibrationJson == b.calibrationJson && a.core == b.core && a.tracker == b.tracker && a.slam == b.slam;
}

} // namespace odometry
