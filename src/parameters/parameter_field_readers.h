#ifndef ORVANTA_PARAMETERS_PARAMETER_FIELD_READERS_H
#define ORVANTA_PARAMETERS_PARAMETER_FIELD_READERS_H

// One reader per field type for the generated key walk: when the input holds
// the key with the given digest, read it with the field's getter (which marks
// the key used) and store it; otherwise leave the field as it is.

#include "parameters/parameter_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace parameters {

using Digest = ParameterParser::Digest;

void readBool(ParameterParser &parser, const Digest &key, bool &field);
void readInt(ParameterParser &parser, const Digest &key, std::int32_t &field);
void readUnsigned(ParameterParser &parser, const Digest &key, std::uint32_t &field);
void readFloat(ParameterParser &parser, const Digest &key, float &field);
void readDouble(ParameterParser &parser, const Digest &key, double &field);
void readString(ParameterParser &parser, const Digest &key, std::string &field);
// Lists replace the field's list as a whole.
void readIntList(ParameterParser &parser, const Digest &key, std::vector<std::int32_t> &field);
void readDoubleList(ParameterParser &parser, const Digest &key, std::vector<double> &field);
void readStringList(ParameterParser &parser, const Digest &key, std::vector<std::string> &field);

// Enumerated field: the value text is upper-cased and matched against the
// value-name digests in order; the first match stores its position. No match
// throws std::invalid_argument("Unknown parameter for KEY: VALUE").
void readEnum(ParameterParser &parser, const Digest &key, const Digest *valueNames, std::size_t valueCount,
              std::int32_t &field);

// Generated from codegen/parameter_definitions: every keyed field and
// deprecated key, in declaration order.
void applyParameterKeys(odometry::Parameters &record, ParameterParser &parser);

} // namespace parameters

#endif
