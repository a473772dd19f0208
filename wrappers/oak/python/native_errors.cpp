#include "native_errors.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace py = pybind11;

namespace orvanta_python {

std::string nativeErrorText(const std::string &what) {
    // "Orvanta error: ..." and the plug-in's and calibration tool's
    // "Orvanta <message>" stay as they are.
    if (what.rfind("Orvanta", 0) == 0) return what;
    return "Orvanta error: " + what;
}

void registerNativeErrorTranslation() {
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const py::error_already_set &) {
            throw;
        } catch (const py::builtin_exception &) {
            // The binding library's own TypeError, IndexError, KeyError, ...
            throw;
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &error) {
            PyErr_SetString(PyExc_RuntimeError, nativeErrorText(error.what()).c_str());
        }
    });
}

} // namespace orvanta_python
