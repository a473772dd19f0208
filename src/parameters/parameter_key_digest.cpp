/*
 * Hashes the salt and then the name's exact bytes, so digests are case-sensitive and callers must
 * settle the case first.
 */
#include "parameters/parameter_parser.h"

#include "parameters/parameter_key_salt.h"
#include "util/io/sha256.h"

ParameterParser::Digest ParameterParser::keyDigest(const std::string &name) {
    util::Sha256 hasher;
    hasher.update(PARAMETER_KEY_SALT, PARAMETER_KEY_SALT_LENGTH);
    hasher.update(name);
    return hasher.finish();
}

bool ParameterParser::keyMatches(const Digest &digest, const std::string &name) { return keyDigest(name) == digest; }
