#ifndef ORVANTA_UTIL_IO_JSON_VALUE_KIND_H
#define ORVANTA_UTIL_IO_JSON_VALUE_KIND_H

// The kind of a JSON value as messages name it: "a string", "an array", ...

#include <nlohmann/json_fwd.hpp>

namespace util {

const char *jsonValueKind(const nlohmann::json &value);

} // namespace util

#endif
