#ifndef ORVANTA_PARAMETERS_PARAMETER_KEY_TABLE_H
#define ORVANTA_PARAMETERS_PARAMETER_KEY_TABLE_H

// The salted digests of every configuration key (aliases included), in the
// generated setter's walk order; for telling a mistyped key from a foreign one.

#include "parameters/parameter_parser.h"

namespace parameters {

const ParameterParser::Digest *parameterKeysBegin();
const ParameterParser::Digest *parameterKeysEnd();

} // namespace parameters

#endif
