#ifndef ORVANTA_OAK_PYTHON_VALUE_H
#define ORVANTA_OAK_PYTHON_VALUE_H

// Python values that native code reads itself (device messages, settings,
// arguments the bindings convert): a value of an unexpected type is an error
// that says what was read and what was expected, not the binding library's
// "Unable to cast Python instance to C++ type". Call with the Python lock
// held.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace orvanta {
namespace daiPlugin {

// "<what> must be <expected>, got <type> (<repr>)"; the representation is
// cut short when long.
std::string wrongValueText(const std::string &what, const std::string &expected, const pybind11::handle &value);

// `value` as T. Otherwise throws std::runtime_error(prefix + wrongValueText):
// the session's "Orvanta error: " by default, the camera plug-in's own
// failures pass "Orvanta ".
template <class T>
T valueAs(const pybind11::handle &value, const std::string &what, const char *expected,
          const char *prefix = "Orvanta error: ") {
    try {
        return value.cast<T>();
    } catch (const pybind11::cast_error &) {
        throw std::runtime_error(prefix + wrongValueText(what, expected, value));
    }
}

} // namespace daiPlugin
} // namespace orvanta

#endif
