#ifndef ORVANTA_PYTHON_NATIVE_ERRORS_H
#define ORVANTA_PYTHON_NATIVE_ERRORS_H

// One error convention for Python: a native failure arrives as RuntimeError
// whose text begins "Orvanta" ("Orvanta error: ..." unless the engine's text
// already carries the prefix). Without this, the binding library would raise
// ValueError for the standard library's invalid-argument errors (which the
// parameter parser throws for a bad configuration value), IndexError for a
// replay that fails on a short data line, and RuntimeError without the prefix
// for other texts. IndexError stays for calls that take an index (`indexed`
// below), memory exhaustion is MemoryError, and Python's own errors and the
// binding library's TypeError and the like pass unchanged.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace orvanta_python {

// The text Python shows for a native failure with text `what`.
std::string nativeErrorText(const std::string &what);

// Calls a member that takes an index: an index outside its range is
// Python's IndexError.
template <class Call>
auto indexed(Call &&call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::out_of_range &error) {
        throw pybind11::index_error(error.what());
    }
}

// Registers the translation for the functions of the module being built;
// call once, from the module body.
void registerNativeErrorTranslation();

} // namespace orvanta_python

#endif
