#ifndef ORVANTA_PYTHON_CONFIGURATION_YAML_H
#define ORVANTA_PYTHON_CONFIGURATION_YAML_H

#include <pybind11/pybind11.h>

#include <string>

namespace orvanta_python {

// One "key: value" line of configuration YAML. The value is written as it
// stands unless it could end the line or start another key (a line break; in
// a text value also ": ", " #" or a final ":"), and then as a double-quoted
// scalar. A key that is not one plain name is refused.
std::string configurationLine(const std::string &key, const std::string &valueText, bool valueIsText);

// The dict in insertion order, each value as its str(): keys must be str,
// bytes or bytearray.
std::string renderConfiguration(const pybind11::dict &configuration);

} // namespace orvanta_python

#endif
