#ifndef ORVANTA_REPLAY_READER_JSON_VALUES_H
#define ORVANTA_REPLAY_READER_JSON_VALUES_H

// Small readers of the value shapes that data lines use. Numbers go through
// the JSON library's conversions (an integer serves for a double, a floating
// value is truncated for an integer); a missing required key or a value of
// another kind raises the library's error.

#include "replay/reader/input_sample.h"

#include <nlohmann/json.hpp>

#include <string>

namespace replay {

using Json = nlohmann::json;

// Element i of an array; "invalid vector subscript" when it has fewer.
const Json &element(const Json &array, std::size_t i);

// The first three numbers of an array.
odometry::InputSample::Vector3 vector3(const Json &array);
// object["x"], ["y"], ["z"].
odometry::InputSample::Vector3 vectorXyz(const Json &object);
// Three rows of three numbers.
odometry::InputSample::Matrix3 matrix3(const Json &rows);

// True when the key is present and not null.
bool hasValue(const Json &object, const char *key);

// A path of the recording that must stay inside its folder: relative, and no
// ".." component. Throws "Path `%s` of %s leaves the recording folder.".
void checkInsideFolder(const std::string &relativePath, const char *what);

} // namespace replay

#endif
