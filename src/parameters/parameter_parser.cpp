#include "parameters/parameter_parser.h"

#include "parameters/close_name.h"
#include "parameters/parameter_key_table.h"
#include "parameters/parameter_parser_impl.h"
#include "util/base/error.h"
#include "util/base/split_and_convert.h"

#include <stdexcept>

namespace {

// Text conversions of the scalar types. Failures are invalid_argument or
// out_of_range; the getter replaces their text with its own message.
int integerFromText(const std::string &text) { return std::stoi(text); }

unsigned int unsignedFromText(const std::string &text) {
    // Same rule as the signed integer; its 32-bit pattern read as unsigned.
    return static_cast<unsigned int>(std::stoi(text));
}

float floatFromText(const std::string &text) { return std::stof(text); }

double doubleFromText(const std::string &text) { return std::stod(text); }

bool booleanFromText(const std::string &text) {
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("invalid bool value " + text);
}

std::string stringFromText(const std::string &text) { return text; }

// How one getter type reads text and YAML, and how its errors name it.
template <class T>
struct ValueType;

template <class T, const char *WORD, T (*FROM_TEXT)(const std::string &)>
struct ScalarValueType {
    static std::string describe(const std::string &key) { return std::string(WORD) + " value for " + key; }
    static T fromText(const std::string &text) { return FROM_TEXT(text); }
    // The library's bad-conversion error reaches the caller unchanged.
    static T fromYaml(const YAML::Node &node) { return node.as<T>(); }
};

template <class E, const char *WORD, E (*FROM_TEXT)(const std::string &)>
struct ListValueType {
    static std::string describe(const std::string &key) {
        return std::string(WORD) + " value for std::vector<" + key + ">";
    }
    static std::vector<E> fromText(const std::string &text) {
        std::vector<E> values;
        util::splitAndConvert(text, values, ',', FROM_TEXT);
        return values;
    }
    static std::vector<E> fromYaml(const YAML::Node &node) {
        try {
            return node.as<std::vector<E>>();
        } catch (const YAML::Exception &) {
            // Usually a list written without brackets, which YAML reads as one
            // scalar. A mapping, or a sequence with a bad element, cannot be
            // shown as text: that conversion error is what the caller sees.
            throw std::invalid_argument("Failed to parse node `" + node.as<std::string>() +
                                        "` as vector. Are square brackets missing?");
        }
    }
};

constexpr char INTEGER_WORD[] = "integer";
constexpr char UNSIGNED_WORD[] = "unsigned";
constexpr char FLOAT_WORD[] = "float";
constexpr char DOUBLE_WORD[] = "double";
constexpr char BOOLEAN_WORD[] = "boolean";
constexpr char STRING_WORD[] = "string";
constexpr char INT_LIST_WORD[] = "int";

template <>
struct ValueType<int> : ScalarValueType<int, INTEGER_WORD, integerFromText> {};
template <>
struct ValueType<unsigned int> : ScalarValueType<unsigned int, UNSIGNED_WORD, unsignedFromText> {};
template <>
struct ValueType<float> : ScalarValueType<float, FLOAT_WORD, floatFromText> {};
template <>
struct ValueType<double> : ScalarValueType<double, DOUBLE_WORD, doubleFromText> {};
template <>
struct ValueType<bool> : ScalarValueType<bool, BOOLEAN_WORD, booleanFromText> {};
template <>
struct ValueType<std::string> : ScalarValueType<std::string, STRING_WORD, stringFromText> {};
template <>
struct ValueType<std::vector<int>> : ListValueType<int, INT_LIST_WORD, integerFromText> {};
template <>
struct ValueType<std::vector<double>> : ListValueType<double, DOUBLE_WORD, doubleFromText> {};
template <>
struct ValueType<std::vector<std::string>> : ListValueType<std::string, STRING_WORD, stringFromText> {};

} // namespace

ParameterParser::ParameterParser() : impl(std::make_unique<Impl>()) {}

ParameterParser::~ParameterParser() = default;

void ParameterParser::addParameter(const std::string &key, const std::string &value) {
    if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
        impl->allowDuplicates = true;
        return;
    }
    if (!impl->allowDuplicates && impl->text.count(key) > 0) {
        throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
    }
    impl->text[key] = value;
    impl->indexKey(key);
}

template <class T>
T ParameterParser::get(const std::string &key) {
    auto textEntry = impl->text.find(key);
    if (textEntry != impl->text.end()) {
        // Recorded before converting: a value that fails to convert was still
        // seen, and validate() should not report it a second time.
        impl->used.insert(key);
        try {
            return ValueType<T>::fromText(textEntry->second);
        } catch (const std::invalid_argument &) {
        } catch (const std::out_of_range &) {
        }
        throw std::invalid_argument("invalid " + ValueType<T>::describe(key) + ": " + textEntry->second);
    }
    auto yamlEntry = impl->yaml.find(key);
    if (yamlEntry == impl->yaml.end()) throw std::runtime_error("key " + key + " not found");
    impl->used.insert(key);
    return ValueType<T>::fromYaml(yamlEntry->second);
}

template <class T>
T ParameterParser::getByText(const Digest &digest) {
    std::optional<std::string> key = keyForDigest(digest);
    // Callers ask containsDigest() first; an unknown digest is their mistake,
    // reported rather than read as an arbitrary key.
    if (!key) throw std::runtime_error("key with the given digest not found");
    return get<T>(*key);
}

// The getter types the setters use; no other instantiation exists.
#define ORVANTA_PARAMETER_GETTERS(T)                                                                                   \
    template T ParameterParser::get<T>(const std::string &);                                                           \
    template T ParameterParser::getByText<T>(const Digest &);
ORVANTA_PARAMETER_GETTERS(bool)
ORVANTA_PARAMETER_GETTERS(int)
ORVANTA_PARAMETER_GETTERS(unsigned int)
ORVANTA_PARAMETER_GETTERS(float)
ORVANTA_PARAMETER_GETTERS(double)
ORVANTA_PARAMETER_GETTERS(std::string)
ORVANTA_PARAMETER_GETTERS(std::vector<int>)
ORVANTA_PARAMETER_GETTERS(std::vector<double>)
ORVANTA_PARAMETER_GETTERS(std::vector<std::string>)
#undef ORVANTA_PARAMETER_GETTERS

bool ParameterParser::contains(const std::string &key) const {
    return impl->text.count(key) > 0 || impl->yaml.count(key) > 0;
}

std::optional<std::string> ParameterParser::keyForDigest(const Digest &digest) const {
    auto entry = impl->keysByDigest.find(digest);
    if (entry == impl->keysByDigest.end()) return std::nullopt;
    return entry->second;
}

bool ParameterParser::containsDigest(const Digest &digest) const {
    std::optional<std::string> key = keyForDigest(digest);
    return key && contains(*key);
}

void ParameterParser::warnDeprecated(const std::string &key, const std::string &note) {
    if (!contains(key)) return;
    util::warn("the '%s' parameter is deprecated%s%s", key.c_str(), note.empty() ? "" : ": ", note.c_str());
    impl->used.insert(key);
}

std::set<std::string> ParameterParser::unusedKeys() const {
    std::set<std::string> unused;
    for (const auto &entry : impl->text) {
        if (impl->used.count(entry.first) == 0) unused.insert(entry.first);
    }
    for (const auto &entry : impl->yaml) {
        if (impl->used.count(entry.first) == 0) unused.insert(entry.first);
    }
    return unused;
}

void ParameterParser::validate() {
    std::set<std::string> unused = unusedKeys();
    if (unused.empty()) return;
    // Each guess hashes thousands of spellings: only the first few unknown
    // keys of an input get one.
    constexpr std::size_t MAX_GUESSED_KEYS = 10;
    std::size_t guessed = 0;
    std::string message = "invalid parameter(s):";
    for (const std::string &key : unused) {
        message += " " + key;
        if (guessed++ >= MAX_GUESSED_KEYS) continue;
        std::optional<std::string> close = parameters::closeName(
            key, parameters::parameterKeysBegin(), parameters::parameterKeysEnd(), parameters::KEY_CHARACTERS);
        if (close) message += " (did you mean `" + *close + "`?)";
    }
    throw std::runtime_error(message);
}
