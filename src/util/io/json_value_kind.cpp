/*
 * Maps the type tag of a JSON value to a phrase with its article, returned as a string literal
 * that callers must not free.
 */
#include "util/io/json_value_kind.h"

#include <nlohmann/json.hpp>

namespace util {

const char *jsonValueKind(const nlohmann::json &value) {
    using Json = nlohmann::json;
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    // 3, -3 and 3.5 are stored differently but all read "a number".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
    }
}

} // namespace util
