#ifndef ORVANTA_PARAMETERS_CLOSE_NAME_H
#define ORVANTA_PARAMETERS_CLOSE_NAME_H

// The known name one typing slip away from an unknown one, for "did you
// mean" in the messages that refuse it. Keys and set names are kept only as
// salted digests, so the spellings one edit away (a character left out, added
// or changed, or two neighbours swapped) are hashed and looked up instead.

#include "parameters/parameter_parser.h"

#include <optional>
#include <string>

namespace parameters {

// Characters a configuration key and a parameter-set name are made of.
extern const char KEY_CHARACTERS[];
extern const char SET_NAME_CHARACTERS[];

// The first spelling one edit from `unknown`, made of `characters`, whose
// digest is in [begin, end); none for a name too long to be a slip of a
// known one.
std::optional<std::string> closeName(const std::string &unknown, const ParameterParser::Digest *begin,
                                     const ParameterParser::Digest *end, const char *characters);

} // namespace parameters

#endif
