#ifndef ORVANTA_PARAMETERS_PARAMETER_SET_TABLE_H
#define ORVANTA_PARAMETERS_PARAMETER_SET_TABLE_H

// The named parameter sets, generated from codegen/parameter_sets. Names are
// kept only as salted digests; a further name of a set is an entry of its own
// with the same assignments.

#include "parameters/parameter_parser.h"

namespace odometry {
struct Parameters;
}

namespace parameters {

struct ParameterSet {
    ParameterParser::Digest name;
    void (*apply)(odometry::Parameters &record);
};

// The table in its fixed order.
const ParameterSet *parameterSetsBegin();
const ParameterSet *parameterSetsEnd();

// Every set name in table order, separated by ", ", for the message that
// refuses an unknown one.
const char *parameterSetNames();

} // namespace parameters

#endif
