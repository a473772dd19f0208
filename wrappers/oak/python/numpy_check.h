#ifndef ORVANTA_PYTHON_NUMPY_CHECK_H
#define ORVANTA_PYTHON_NUMPY_CHECK_H

#include <string>

namespace orvanta_python {

// Images and matrices reach Python as numpy arrays, so a module imported
// without numpy would fail only later, in every call and callback that
// returns one. Imports numpy; when that fails, sets ImportError naming numpy
// and the interpreter (its cause the original error) and returns false. Call
// with the interpreter lock held.
bool importNumpy();

// The ImportError text for an interpreter (executable and version) that
// cannot import numpy for `reason`.
std::string missingNumpyMessage(const std::string &executable, const std::string &version, const std::string &reason);

} // namespace orvanta_python

#endif
