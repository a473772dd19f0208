/*
 * Turns numbers into parameter texts and texts back into typed values. Each read goes through
 * find, which records the name whether or not a text was given. finish compares the given names
 * with the recorded ones, so it has to come after the last read.
 */
#include "slam/pointmatch/module_parameters.h"

#include "util/base/error.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace slam {
namespace pointmatch {

std::string parameterText(float value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

std::string parameterText(int value) { return std::to_string(value); }

ParameterReader::ParameterReader(std::string moduleName, const ModuleParameters &parameters)
    : moduleName_(std::move(moduleName)), parameters_(parameters) {}

const std::string *ParameterReader::find(const std::string &name) {
    known_.insert(name);
    const auto it = parameters_.find(name);
    // The pointer leads into the caller's map, which the reader only refers to and which must
    // outlive it.
    return it == parameters_.end() ? nullptr : &it->second;
}

float ParameterReader::readFloat(const std::string &name, float fallback) {
    const std::string *text = find(name);
    if (!text) return fallback;
    std::istringstream stream(*text);
    stream.imbue(std::locale::classic());
    float value = 0.0f;
    stream >> value;
    // The whole text must be used up: "0.5" passes, "0.5 " stops before the space and is refused,
    // and an empty text fails the extraction.
    if (stream.fail() || !stream.eof() || !std::isfinite(value)) {
        util::throwError("%s: parameter %s is not a number: \"%s\"", moduleName_.c_str(), name.c_str(), text->c_str());
    }
    return value;
}

int ParameterReader::readInt(const std::string &name, int fallback) {
    const std::string *text = find(name);
    if (!text) return fallback;
    std::istringstream stream(*text);
    stream.imbue(std::locale::classic());
    int value = 0;
    stream >> value;
    // A value outside the range of int sets the fail bit, and "3.0" stops at the point, so both
    // are refused.
    if (stream.fail() || !stream.eof()) {
        util::throwError("%s: parameter %s is not an integer: \"%s\"", moduleName_.c_str(), name.c_str(),
                         text->c_str());
    }
    return value;
}

bool ParameterReader::readBool(const std::string &name, bool fallback) {
    const std::string *text = find(name);
    if (!text) return fallback;
    if (*text == "1") return true;
    if (*text == "0") return false;
    util::throwError("%s: parameter %s must be 0 or 1: \"%s\"", moduleName_.c_str(), name.c_str(), text->c_str());
}

void ParameterReader::finish() const {
    for (const auto &entry : parameters_) {
        if (!known_.count(entry.first)) {
            util::throwError("%s has no parameter %s", moduleName_.c_str(), entry.first.c_str());
        }
    }
}

} // namespace pointmatch
} // namespace slam
