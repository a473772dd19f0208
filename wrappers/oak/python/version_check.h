#ifndef ORVANTA_PYTHON_VERSION_CHECK_H
#define ORVANTA_PYTHON_VERSION_CHECK_H

#include <string>

namespace orvanta_python {

// The import error for an interpreter whose version string does not begin
// with `builtFor` ("3.11") followed by a non-digit, or empty when it matches.
std::string interpreterVersionMismatch(const std::string &builtFor, const std::string &interpreterVersion);

} // namespace orvanta_python

#endif
