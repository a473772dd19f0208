#ifndef ORVANTA_PYTHON_NATIVE_ERRORS_H
#define ORVANTA_PYTHON_NATIVE_ERRORS_H

// One error convention for Python: a native failure arrives as RuntimeError
// whose text begins "Orvanta" ("Orvanta error: ..." unless the engine's text
// already carries the prefix). Without this, the binding library would raise
// ValueError for the standard library's invalid-argument errors (which the
// parameter parser throws for a bad configuration value) and RuntimeError
// without the prefix for other texts. Index errors stay IndexError, memory
// exhaustion MemoryError, and Python's own errors pass unchanged.

#include <pybind11/pybind11.h>

#include <string>

namespace orvanta_python {

// The text Python shows for a native failure with text `what`.
std::string nativeErrorText(const std::string &what);

// Registers the translation for the functions of the module being built;
// call once, from the module body.
void registerNativeErrorTranslation();

} // namespace orvanta_python

#endif
