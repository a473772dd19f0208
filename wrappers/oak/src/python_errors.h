#ifndef ORVANTA_OAK_PYTHON_ERRORS_H
#define ORVANTA_OAK_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

namespace orvanta {
namespace daiPlugin {

// Writes "Orvanta ERROR: " and the Python traceback of the error to
// sys.stderr, then forgets the error. Call with the Python lock held.
void printPythonError(pybind11::error_already_set &error);

// Calls a user callable with one argument; a Python error it raises (also
// for a callable that is not one) is printed as above and goes no further.
// An unset handle or None is skipped.
void callUserHook(const pybind11::object &hook, const pybind11::handle &argument);

} // namespace daiPlugin
} // namespace orvanta

#endif
