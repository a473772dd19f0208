#ifndef ORVANTA_PARAMETERS_PARAMETER_PARSER_H
#define ORVANTA_PARAMETERS_PARAMETER_PARSER_H

// Key/value store of one configuration input (command-line style arguments,
// JSON or YAML text). Setters find keys through salted SHA-256 digests and
// read them with typed getters; validate() rejects every key nobody read.
// Failures here carry the bare message (no "Orvanta error: " prefix).

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ParameterParser {
public:
    // SHA-256 of the fixed salt (parameters/parameter_key_salt.h) followed by
    // a name, in standard byte order.
    using Digest = std::array<std::uint8_t, 32>;

    ParameterParser();
    ~ParameterParser();
    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    // Sources. They accumulate when called more than once.
    void parseCommandLine(int count, const char *const *arguments);
    void parseJson(std::istream &input);
    void parseYaml(std::istream &input);
    void addParameter(const std::string &key, const std::string &value);

    // Typed read of one key; records the key as used. T is one of bool, int,
    // unsigned int, float, double, std::string, std::vector<int>,
    // std::vector<double>, std::vector<std::string>.
    template <class T>
    T get(const std::string &key);

    // Typed read by digest: get<T> of keyForDigest(digest). Meant for after
    // containsDigest(digest) returned true; an unknown digest throws
    // std::runtime_error. Both getters exist for exactly the nine types above.
    template <class T>
    T getByText(const Digest &digest);

    bool contains(const std::string &key) const;
    bool containsDigest(const Digest &digest) const;
    std::optional<std::string> keyForDigest(const Digest &digest) const;

    void warnDeprecated(const std::string &key, const std::string &note);

    std::set<std::string> unusedKeys() const;
    virtual void validate();

    static Digest keyDigest(const std::string &name);
    static bool keyMatches(const Digest &digest, const std::string &name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif
