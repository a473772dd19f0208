#ifndef ORVANTA_PARAMETERS_PARAMETER_KEY_SALT_H
#define ORVANTA_PARAMETERS_PARAMETER_KEY_SALT_H

// The fixed salt put in front of every parameter key, parameter-set name and
// enumerated value name before hashing (ParameterParser::keyDigest). Digest
// constants held by setters are computed with this same salt: changing it
// invalidates all of them.

#include <cstddef>

constexpr char PARAMETER_KEY_SALT[] = "Qv7Rm2XkLp9TdWb4N";
constexpr std::size_t PARAMETER_KEY_SALT_LENGTH = sizeof(PARAMETER_KEY_SALT) - 1;
static_assert(PARAMETER_KEY_SALT_LENGTH == 17, "the key salt has 17 characters");

#endif
