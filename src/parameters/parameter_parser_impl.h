#ifndef ORVANTA_PARAMETERS_PARAMETER_PARSER_IMPL_H
#define ORVANTA_PARAMETERS_PARAMETER_PARSER_IMPL_H

// State of one ParameterParser, shared by the files that implement its store,
// its typed reads and its sources.

#include "parameters/parameter_parser.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>

struct ParameterParser::Impl {
    // The first eight digest bytes as a little-endian 64-bit number; the
    // digests are uniformly distributed, so this is as good as any hash.
    struct DigestHash {
        std::size_t operator()(const Digest &digest) const {
            std::uint64_t value = 0;
            for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
            return static_cast<std::size_t>(value);
        }
    };

    // Entries of the YAML root mapping by key text, values exactly as loaded
    // (scalar, null, sequence or mapping).
    std::map<std::string, YAML::Node> yaml;
    // Every stored key (text or YAML) under its salted digest.
    std::unordered_map<Digest, std::string, DigestHash> keysByDigest;
    // Values given as text (arguments and JSON), by key.
    std::map<std::string, std::string> text;
    // Keys some reader consumed; always stored keys.
    std::set<std::string> used;
    // Set for the rest of the parser's life by "allowDuplicateParameters".
    bool allowDuplicates = false;

    void indexKey(const std::string &key) { keysByDigest[keyDigest(key)] = key; }
};

#endif
