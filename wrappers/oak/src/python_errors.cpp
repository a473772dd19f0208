#include "python_errors.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {

void printPythonError(py::error_already_set &error) {
    try {
        py::module_::import("sys").attr("stderr").attr("write")("Orvanta ERROR: ");
        // print_exception, not PyErr_Print: a SystemExit must not end the
        // process from a device thread.
        // An error raised by the call machinery itself has no traceback.
        auto orNone = [](const py::handle &part) {
            return part ? py::reinterpret_borrow<py::object>(part) : py::none();
        };
        py::module_::import("traceback")
            .attr("print_exception")(orNone(error.type()), orNone(error.value()), orNone(error.trace()));
        py::module_::import("sys").attr("stderr").attr("flush")();
    } catch (const std::exception &) {
        // Nowhere left to report it.
    }
}

void callUserHook(const py::object &hook, const py::handle &argument) {
    if (!hook || hook.is_none()) return;
    try {
        hook(argument);
    } catch (py::error_already_set &error) {
        printPythonError(error);
    }
}

} // namespace daiPlugin
} // namespace orvanta
