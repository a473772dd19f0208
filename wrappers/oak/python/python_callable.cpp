/*
 * Lets engine threads call Python: the forwarder keeps the callable in a shared reference and
 * checks the interpreter before taking its lock, and a failed delivery ends at sys.unraisablehook
 * instead of unwinding into the engine.
 */
#include "python_callable.h"

#include "orvanta/mapping.h"

namespace py = pybind11;

namespace orvanta_python {

// Python 3.13 (0x030D0000) made Py_IsFinalizing public; older versions offer it only with the
// leading underscore.
bool interpreterRunning() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

void reportUnraisable(const py::object &callable, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable(callable);
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        PyErr_WriteUnraisable(callable.ptr());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Orvanta error: unknown failure while delivering an output.");
        PyErr_WriteUnraisable(callable.ptr());
    }
}

SharedPythonObject::SharedPythonObject(py::object value)
    : object(new py::object(std::move(value)), &deleteUnderLock<py::object>) {}

MapperCallback mapperForwarder(const py::function &callable) {
    SharedPythonObject held(callable);
    // The lambda captures the shared holder, so copying the std::function on any thread leaves
    // Python's reference count alone.
    return [held](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
        if (!interpreterRunning()) return;
        py::gil_scoped_acquire lock;
        // Python holds outputs through non-const pointers (mapping classes).
        callReporting(held.get(), std::const_pointer_cast<orvanta::mapping::MapperOutput>(std::move(output)));
    };
}

} // namespace orvanta_python
