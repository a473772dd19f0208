/*
 * Tests whether numpy can be imported and, when it cannot, turns the failure into an ImportError
 * that names the interpreter, whose path and version are read from sys.
 */
#include "numpy_check.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvanta_python {

std::string missingNumpyMessage(const std::string &executable, const std::string &version, const std::string &reason) {
    // An embedded interpreter may have no executable.
    const std::string interpreter = executable.empty() ? "this Python" : "the Python at " + executable;
    return "Orvanta error: orvanta_native needs numpy, which " + interpreter + " (version " + version +
           ") cannot import: " + reason;
}

bool importNumpy() {
    try {
        py::module_::import("numpy");
        return true;
    } catch (py::error_already_set &error) {
        std::string executable;
        std::string version;
        try {
            const py::module_ sys = py::module_::import("sys");
            executable = py::str(sys.attr("executable"));
            version = py::str(sys.attr("version")).cast<std::string>();
            // sys.version reads like "3.11.4 (main, ...)", so cutting at the first space leaves
            // "3.11.4"; without a space the text stays whole.
            version = version.substr(0, version.find(' '));
        } catch (const std::exception &) {
            // The message still names numpy.
        }
        py::raise_from(error, PyExc_ImportError,
                       missingNumpyMessage(executable, version, py::str(error.value()).cast<std::string>()).c_str());
        // The ImportError is already set on this thread, so the caller must pass it on before
        // making other Python calls.
        return false;
    }
}

} // namespace orvanta_python
