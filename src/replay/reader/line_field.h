#ifndef ORVANTA_REPLAY_READER_LINE_FIELD_H
#define ORVANTA_REPLAY_READER_LINE_FIELD_H

// Values of one data line, each with its place in the line ("sensor.values[2]",
// "frames[1].cameraInd"), so that a value the reader cannot use names itself.
// A missing key, a value of another kind, an array that is too short or a
// number outside the range of its field throws a LineError; the reader skips
// such a line and reports it.

#include "replay/reader/input_sample.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace replay {

using Json = nlohmann::json;

// What is wrong with one line: "<place> <problem>".
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Field {
public:
    // `place` is empty for the whole line.
    explicit Field(const Json &value, std::string place = "");

    const Json &json() const { return *value; }
    const std::string &place() const { return name; }

    // An object holding the key (a null value counts as present).
    bool has(const char *key) const;
    // An object holding the key with a value other than null.
    bool hasValue(const char *key) const;

    // A required member; the value must be an object.
    Field operator[](const char *key) const;
    // A required element; the value must be an array.
    Field operator[](std::size_t index) const;
    // The length of an array.
    std::size_t size() const;

    // Any finite number (an integer serves).
    double number() const;
    // A number that a float holds.
    float single() const;
    // An integer in [min, max]; a floating value is truncated towards zero.
    std::int32_t integer(std::int32_t min = std::numeric_limits<std::int32_t>::min(),
                         std::int32_t max = std::numeric_limits<std::int32_t>::max()) const;
    bool boolean() const;
    std::string text() const;

    // The first three numbers of an array.
    odometry::InputSample::Vector3 vector3() const;
    // Members "x", "y", "z".
    odometry::InputSample::Vector3 xyz() const;
    // Three rows of three numbers.
    odometry::InputSample::Matrix3 matrix3() const;

    // A relative path that must stay inside the recording folder: no root,
    // no ".." component.
    std::string pathInsideFolder() const;

    // Throws LineError("<place> <problem>").
    [[noreturn]] void fail(const std::string &problem) const;

private:
    [[noreturn]] void wrongKind(const char *expected) const;
    void requireNumber() const;

    const Json *value;
    std::string name;
};

} // namespace replay

#endif
