/*
 * Copies single values from the parser into typed record fields, finding each key by its digest.
 * Scalars and lists share readIfPresent(), while enumerated fields are matched by name in
 * readEnum(). An absent key is no error, so the field's earlier value acts as the default.
 */
#include "parameters/parameter_field_readers.h"

#include "util/io/file_util.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace parameters {
namespace {

template <class T>
void readIfPresent(ParameterParser &parser, const Digest &key, T &field) {
    // Needed before getByText(), which throws for a digest that the input does not hold.
    if (!parser.containsDigest(key)) return;
    try {
        // Assigned only after a successful conversion, so a bad value leaves the field untouched.
        field = parser.getByText<T>(key);
    } catch (const YAML::Exception &error) {
        // The YAML library's message does not say which key it was reading.
        throw std::invalid_argument("invalid value for " + *parser.keyForDigest(key) + ": " + error.msg);
    }
}

} // namespace

void readBool(ParameterParser &parser, const Digest &key, bool &field) { readIfPresent(parser, key, field); }

void readInt(ParameterParser &parser, const Digest &key, std::int32_t &field) {
    // The type is spelled out because the parser instantiates its getters for int, not for the
    // alias std::int32_t.
    readIfPresent<int>(parser, key, field);
}

void readUnsigned(ParameterParser &parser, const Digest &key, std::uint32_t &field) {
    readIfPresent<unsigned int>(parser, key, field);
}

void readFloat(ParameterParser &parser, const Digest &key, float &field) { readIfPresent(parser, key, field); }

void readDouble(ParameterParser &parser, const Digest &key, double &field) { readIfPresent(parser, key, field); }

void readString(ParameterParser &parser, const Digest &key, std::string &field) { readIfPresent(parser, key, field); }

void readIntList(ParameterParser &parser, const Digest &key, std::vector<std::int32_t> &field) {
    readIfPresent<std::vector<int>>(parser, key, field);
}

void readDoubleList(ParameterParser &parser, const Digest &key, std::vector<double> &field) {
    readIfPresent(parser, key, field);
}

void readStringList(ParameterParser &parser, const Digest &key, std::vector<std::string> &field) {
    readIfPresent(parser, key, field);
}

void readEnum(ParameterParser &parser, const Digest &key, const Digest *valueNames, std::size_t valueCount,
              std::int32_t &field) {
    if (!parser.containsDigest(key)) return;
    const std::string value = util::toUpperCase(parser.getByText<std::string>(key));
    for (std::size_t i = 0; i < valueCount; ++i) {
        // The names exist only as digests, so the value is hashed and compared with each in turn;
        // the stored digests must be of upper-case names.
        if (ParameterParser::keyMatches(valueNames[i], value)) {
            field = static_cast<std::int32_t>(i);
            return;
        }
    }
    // The message shows the value upper-cased, not as it was typed.
    throw std::invalid_argument("Unknown parameter for " + *parser.keyForDigest(key) + ": " + value);
}

} // namespace parameters
