// The three inputs of a ParameterParser: command-line style arguments, a JSON
// object of string members and a YAML mapping (or an empty document).

#include "parameters/parameter_parser.h"

#include "parameters/parameter_parser_impl.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

void ParameterParser::parseCommandLine(int count, const char *const *arguments) {
    // The first argument is the program name.
    for (int i = 1; i < count; ++i) {
        const std::string argument = arguments[i];
        const std::string::size_type nameStart = argument.find_first_not_of('-');
        if (nameStart == 0 || nameStart == std::string::npos) {
            throw std::runtime_error("invalid parameter " + argument);
        }
        const std::string::size_type equals = argument.find('=', nameStart);
        if (equals == std::string::npos) {
            addParameter(argument.substr(nameStart), "");
        } else {
            addParameter(argument.substr(nameStart, equals - nameStart), argument.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream &input) {
    nlohmann::json document;
    try {
        // Reads one value and leaves whatever follows it unread.
        input >> document;
    } catch (const nlohmann::json::exception &error) {
        throw std::invalid_argument(std::string("invalid JSON parameters: ") + error.what());
    }
    if (document.is_null() || (document.is_array() && document.empty())) return;
    if (!document.is_object()) {
        throw std::invalid_argument(std::string("JSON parameters must be an object of string members, got ") +
                                    document.type_name());
    }
    // Members come in ascending name order; those before a bad one stay stored.
    for (const auto &member : document.items()) {
        if (!member.value().is_string()) {
            throw std::invalid_argument("JSON parameter `" + member.key() + "` must be a string, got " +
                                        member.value().type_name());
        }
        addParameter(member.key(), member.value().get<std::string>());
    }
}

namespace {

const char *const NOT_A_MAPPING = "the YAML configuration must be a mapping of keys to values";
constexpr std::size_t QUOTED_TEXT_LIMIT = 60;

// A configuration that is one scalar (`useStereo false`, colon forgotten) or a
// list would otherwise configure nothing without a word.
void requireMapping(const YAML::Node &document) {
    if (document.IsMap()) return;
    if (!document.IsScalar()) throw std::invalid_argument(NOT_A_MAPPING);
    std::string text = document.Scalar();
    if (text.size() > QUOTED_TEXT_LIMIT) text = text.substr(0, QUOTED_TEXT_LIMIT) + "...";
    throw std::invalid_argument(std::string(NOT_A_MAPPING) + ", got the text `" + text + "`");
}

} // namespace

void ParameterParser::parseYaml(std::istream &input) {
    const YAML::Node document = YAML::Load(input);
    // No text, only comments, or `~`: nothing is configured.
    if (!document.IsDefined() || document.IsNull()) return;
    requireMapping(document);
    // A mapping with a sequence or mapping as key fails there; earlier
    // entries stay stored.
    for (const auto &entry : document) {
        const std::string key = entry.first.as<std::string>();
        impl->yaml[key] = entry.second;
        impl->indexKey(key);
    }
}
