// Entry point of the extension module orvanta_native, which the package
// `orvanta` imports.

#include "bindings.h"
#include "numpy_check.h"
#include "version_check.h"

#include "orvanta/helpers.h"
#include "orvanta/version.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// The interpreter version the module is built against, "major.minor".
constexpr const char *BUILT_FOR_PYTHON = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

py::module_::module_def moduleDefinition;

} // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_orvanta_native() {
    const std::string mismatch = orvanta_python::interpreterVersionMismatch(BUILT_FOR_PYTHON, Py_GetVersion());
    if (!mismatch.empty()) {
        PyErr_SetString(PyExc_ImportError, mismatch.c_str());
        return nullptr;
    }
    py::detail::get_internals();
    if (!orvanta_python::importNumpy()) return nullptr;
    auto module = py::module_::create_extension_module("orvanta_native", nullptr, &moduleDefinition);
    try {
        orvanta_python::registerModule(module);
        // The library's own version, so a module that loads a different
        // liborvanta than it was built with shows it.
        module.attr("__version__") = orvanta::getSdkVersion();
        module.attr("HEADER_VERSION") = ORVANTA_VERSION_STRING;
        return module.ptr();
    } catch (py::error_already_set &error) {
        py::raise_from(error, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_ImportError, error.what());
        return nullptr;
    }
}
